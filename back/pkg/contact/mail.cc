// The mail's text, composed with platform/mime's encoders.
#include "back/pkg/contact/mail.h"

#include <array>
#include <cstdint>

#include "platform/mime/address.h"
#include "platform/mime/date.h"
#include "platform/mime/header.h"
#include "platform/mime/quoted_printable.h"
#include "platform/os/random.h"

namespace contact {
namespace {

void appendHeader(std::string& out, std::string_view name,
                  std::string_view value) {
  out += mime::FoldHeader(name, mime::EncodeHeaderValue(value));
  out += "\r\n";
}

bool hasControl(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::string_view trimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A display name of words only: no quotes, comments, brackets or other
// specials, so that encoded words can stand for it whole (RFC 2047,
// section 5, rule 3).
bool isPlainPhrase(std::string_view name) {
  return !name.empty() &&
         name.find_first_of("\"()<>[]:;@\\,") == std::string_view::npos;
}

// "=_" begins no line of an armored message (base64 has no "_"), so the
// boundary cannot occur inside the parts.
constexpr std::string_view boundary = "=_contactd-encrypted";

std::string crlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

// The Content-Type field and the body of an OpenPGP/MIME mail (RFC 3156,
// section 4) around the armored message `sealed`.
std::string encryptedBody(std::string_view sealed) {
  const std::string b(boundary);
  std::string out;
  appendHeader(out, "Content-Type",
               "multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
               "boundary=\"" +
                   b + "\"");
  out +=
      "\r\nThis is an OpenPGP/MIME encrypted message (RFC 4880 and "
      "3156)\r\n";
  out += "--" + b + "\r\n";
  out += "Content-Type: application/pgp-encrypted\r\n";
  out += "Content-Description: PGP/MIME version identification\r\n\r\n";
  out += "Version: 1\r\n\r\n";
  out += "--" + b + "\r\n";
  out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
  out += "Content-Description: OpenPGP encrypted message\r\n";
  out += "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
  out += crlfLines(sealed);
  out += "\r\n--" + b + "--\r\n";
  return out;
}

}  // namespace

std::string subject(std::string_view siteName) {
  return "Message from " + std::string(siteName);
}

std::string bodyText(const request& form) {
  std::string text = "You have received a message from frontend.\nname: ";
  text.append(form.Name).append("\nemail: ").append(form.Email);
  text.append("\nphone: ")
      .append(form.Phone)
      .append("\ncompany: ")
      .append(form.Company);
  text.append("\n").append(form.Message);
  return text;
}

std::optional<std::string> replyToValue(std::string_view email) {
  if (hasControl(email)) return std::nullopt;
  if (mime::ParseAddress(email)) return mime::EncodeHeaderValue(email);
  // A display name outside ASCII: the parser takes ASCII only, so the part
  // in angle brackets is parsed on its own and the name is encoded.
  const std::size_t open = email.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view name = trimBlanks(email.substr(0, open));
  const std::string_view angle = trimBlanks(email.substr(open));
  if (!isPlainPhrase(name) || !mime::ParseAddress(angle)) return std::nullopt;
  return mime::EncodeHeaderValue(name) + " " + std::string(angle);
}

base::Result<std::string> newMessageId(os::RandomSource& random,
                                       std::string_view siteName) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = random.Fill(bytes); !filled)
    return std::move(filled).error();
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "<";
  for (std::uint8_t b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 0x0F];
  }
  return id + "@" + std::string(siteName) + ">";
}

std::string textPart(const request& form) {
  std::string out;
  appendHeader(out, "Content-Type", "text/plain; charset=UTF-8");
  appendHeader(out, "Content-Transfer-Encoding", "quoted-printable");
  out += "\r\n";
  out += mime::EncodeQuotedPrintable(bodyText(form));
  return out;
}

std::string composeMail(const MailOptions& options, const mail& m,
                        std::time_t date) {
  const bool sealed = !m.Sealed.empty();
  std::string out;
  appendHeader(out, "Mime-Version", "1.0");
  appendHeader(out, "Date", mime::FormatDate(date));
  appendHeader(out, "From", m.From);
  appendHeader(out, "To", m.To);
  if (options.ReplyToVisitor && !sealed) {
    if (const auto replyTo = replyToValue(m.Form.Email)) {
      // Already encoded: written as it is, only folded.
      out += mime::FoldHeader("Reply-To", *replyTo) + "\r\n";
    }
  }
  // A tagged form's verdict names rules, not what the visitor wrote: it
  // stays outside an encrypted mail too, for the mailbox's filters.
  const std::string_view prefix =
      m.Form.Verdict.empty() ? std::string_view() : VerdictPrefix;
  appendHeader(
      out, "Subject",
      std::string(prefix) + (sealed && !options.EncryptedSubject.empty()
                                 ? options.EncryptedSubject
                                 : subject(options.SiteName)));
  if (!m.MessageId.empty()) appendHeader(out, "Message-ID", m.MessageId);
  if (!m.Form.Verdict.empty()) {
    appendHeader(out, "X-Contact-Verdict", m.Form.Verdict);
  }
  if (sealed) return out + encryptedBody(m.Sealed);
  return out + textPart(m.Form);
}

}  // namespace contact
