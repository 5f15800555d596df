// The contact form's spam defences as the configuration sets them.
#pragma once

#include "back/pkg/guard/defences.h"
#include "platform/base/result.h"

namespace conf {
struct Config;
}

namespace contact {

// The spam defences `c` sets, their list files read (see guard::Reloaded;
// read again every 10 s). With no captcha_pow_key the work's key is derived
// from the process key, so it lives as long as the challenges of an
// in-memory store. Fails, naming the key and the file, when a list file
// cannot be used or trusted_proxies holds no list of ranges.
base::Result<guard::Defences> defencesOf(const conf::Config& c);

}  // namespace contact
