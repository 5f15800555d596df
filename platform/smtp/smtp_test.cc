#include "platform/smtp/smtp.h"
