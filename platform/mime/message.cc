// Hand-written: the mail encodings here are fixed so exactly that no library
// fits.
#include "platform/mime/message.h"

#include "platform/mime/date.h"
#include "platform/mime/header.h"
#include "platform/mime/quoted_printable.h"

namespace mime {
namespace {

void appendHeader(std::string& out, std::string_view name,
                  std::string_view value) {
  // Encoding must come before folding: it turns a CR or LF in the value into "=0D" or "=0A", so
  // the only line breaks in the field are those added by folding and the one below.
  out += FoldHeader(name, EncodeHeaderValue(value));
  out += "\r\n";
}

}  // namespace

std::string Subject() { return "Message from " + std::string(SiteName); }

// Uses bare "\n" and leaves the form's own line breaks alone; an empty field still leaves its
// label, as in "phone: ".
std::string BodyText(const Mail& mail) {
  std::string text = "You have received a message from frontend.\nname: ";
  text.append(mail.Name).append("\nemail: ").append(mail.Email);
  text.append("\nphone: ")
      .append(mail.Phone)
      .append("\ncompany: ")
      .append(mail.Company);
  text.append("\n").append(mail.Message);
  return text;
}

std::string Compose(const Mail& mail, std::time_t date) {
  std::string out;
  appendHeader(out, "Mime-Version", "1.0");
  appendHeader(out, "Date", FormatDate(date));
  appendHeader(out, "From", mail.From);
  appendHeader(out, "To", mail.To);
  appendHeader(out, "Subject", Subject());
  appendHeader(out, "Content-Type", "text/plain; charset=UTF-8");
  appendHeader(out, "Content-Transfer-Encoding", "quoted-printable");
  // This empty line ends the header, so further fields must be added above it.
  out += "\r\n";
  out += EncodeQuotedPrintable(BodyText(mail));
  return out;
}

}  // namespace mime
