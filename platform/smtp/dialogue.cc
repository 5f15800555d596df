/*
 * Helpers for the client side of an SMTP conversation: they parse replies, prepare authentication,
 * frame the mail text and make replies fit to be shown. They do no input or output and keep no
 * state between calls. The parameter that parseExtensions stores for a keyword is the kind of text
 * chooseMechanism searches. Secrets are masked in two ways: redact replaces whole secrets in a
 * text, while redactReply also finds parts of them, even across lines.
 */
#include "platform/smtp/dialogue.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/ascii.h"

namespace smtp {

std::string describe(const reply& r) {
  std::string out = std::to_string(r.code);
  for (const std::string& line : r.lines) {
    if (line.empty()) continue;
    out += ' ';
    for (char c : line) {
      const auto b = static_cast<unsigned char>(c);
      // Control characters become "?", so a reply cannot break the line it is shown in; bytes from
      // 0x80 up pass unchanged.
      out += b < 0x20 || b == 0x7F ? '?' : c;
    }
  }
  return out;
}

// Adds only a well-formed status from the start of the first line, never the server's free text:
// 550 with "5.1.1 No such user" gives "550 5.1.1".
std::string describeCode(const reply& r) {
  std::string out = std::to_string(r.code);
  if (r.lines.empty()) return out;
  // class "." subject "." detail: 2, 4 or 5; then 1-3 digits; then 1-3 digits.
  const std::string_view line = r.lines.front();
  std::size_t at = 0;
  const auto digits = [&](std::size_t most) {
    std::size_t n = 0;
    while (at < line.size() && n < most && base::IsDigit(line[at])) ++at, ++n;
    return n > 0;
  };
  const auto dot = [&] {
    if (at >= line.size() || line[at] != '.') return false;
    ++at;
    return true;
  };
  if (line.empty() || (line[0] != '2' && line[0] != '4' && line[0] != '5'))
    return out;
  ++at;
  if (!dot() || !digits(3) || !dot() || !digits(3)) return out;
  // The status must end the line or be followed by a blank, so "5.1.1x" adds nothing.
  if (at < line.size() && line[at] != ' ') return out;
  out += ' ';
  out += line.substr(0, at);
  return out;
}

std::optional<replyLine> parseReplyLine(std::string_view line) {
  if (line.size() < 3 || !base::IsDigit(line[0]) || !base::IsDigit(line[1]) ||
      !base::IsDigit(line[2])) {
    return std::nullopt;
  }
  replyLine out;
  out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A bare code is a complete last line with empty text.
  if (line.size() == 3) return out;
  if (line[3] != ' ' && line[3] != '-') return std::nullopt;
  // "250-SIZE 100" gives code 250, the text "SIZE 100" and more set, because "-" announces another
  // line.
  out.more = line[3] == '-';
  out.text = std::string(line.substr(4));
  return out;
}

extensions parseExtensions(const reply& ehlo) {
  extensions out;
  // Starts at 1 because the first line of an EHLO reply is the greeting, not an extension.
  for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
    std::string_view line = ehlo.lines[i];
    const std::size_t blank = line.find(' ');
    const std::string_view keyword = line.substr(0, blank);
    if (keyword.empty()) continue;
    const std::string_view parameter = blank == std::string_view::npos
                                           ? std::string_view()
                                           : line.substr(blank + 1);
    // Upper case makes lookups independent of the server's spelling. A repeated keyword keeps its
    // last parameter.
    out[base::ToUpper(keyword)] = std::string(parameter);
  }
  return out;
}

// CRAM-MD5 comes first since it does not send the password itself. LOGIN is taken only where PLAIN
// is not offered, and PLAIN is also the answer when nothing matches, so the result is never none.
mechanism chooseMechanism(std::string_view authParameter) {
  const auto has = [&](std::string_view name) {
    return authParameter.find(name) != std::string_view::npos;
  };
  if (has("CRAM-MD5")) return mechanism::cramMd5;
  if (has("LOGIN") && !has("PLAIN")) return mechanism::login;
  return mechanism::plain;
}

std::string_view mechanismName(mechanism m) {
  switch (m) {
    case mechanism::plain:
      return "PLAIN";
    case mechanism::login:
      return "LOGIN";
    case mechanism::cramMd5:
      return "CRAM-MD5";
    case mechanism::none:
      break;
  }
  return "";
}

bool isLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// The user, a blank and the HMAC-MD5 of the challenge, keyed with the password: 16 bytes as 32
// lower-case hex digits. The result is not yet in base64.
std::string cramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ::HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()),
         challenge.size(), digest, &size);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(user);
  out += ' ';
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0F];
  }
  return out;
}

std::string dotStuff(std::string_view mail) {
  std::string out;
  out.reserve(mail.size() + mail.size() / 64 + 8);
  bool lineStart = true;
  for (char c : mail) {
    // A line holding only "." ends the mail, so a dot at a line start is doubled: "a\r\n.b"
    // becomes "a\r\n..b" before the ending is added.
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  // The final "." needs a line of its own; an empty mail therefore becomes "\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty secret matches everywhere, and the loop below would insert markers without end.
    if (secret.empty()) continue;
    for (std::size_t at = 0;
         (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), "[hidden]");
      // The length of "[hidden]". Searching on behind the marker keeps a secret such as "hidden"
      // from matching inside it forever.
      at += 8;
    }
  }
  return text;
}

namespace {

// Marks in `hidden` every byte of `text` that belongs to a run of at least
// minSecretRun bytes also found in one of `secrets`: each such run is covered
// by the secret's windows of that length.
void markSecretRuns(std::string_view text,
                    const std::vector<std::string>& secrets,
                    std::vector<bool>& hidden) {
  for (const std::string& secret : secrets) {
    // A secret shorter than minSecretRun has no window and marks nothing.
    for (std::size_t j = 0; j + minSecretRun <= secret.size(); ++j) {
      const std::string_view window(secret.data() + j, minSecretRun);
      for (std::size_t at = text.find(window); at != std::string_view::npos;
           at = text.find(window, at + 1)) {
        std::fill_n(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                    minSecretRun, true);
      }
    }
  }
}

}  // namespace

reply redactReply(reply r, const std::vector<std::string>& secrets) {
  // The lines are searched as one text, so that a secret split over them is
  // found as well.
  std::string joined;
  for (const std::string& line : r.lines) joined += line;
  std::vector<bool> hidden(joined.size(), false);
  markSecretRuns(joined, secrets, hidden);
  // Counts through the joined text in step with the lines, so it is not reset between them.
  std::size_t at = 0;
  for (std::string& line : r.lines) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i, ++at) {
      if (!hidden[at]) {
        out += line[i];
      } else if (i == 0 || !hidden[at - 1]) {
        // One marker for each run in a line. A run that goes on in the next line gets another
        // there: with SECRET marked, "abSEC" and "RETcd" become "ab[hidden]" and "[hidden]cd".
        out += "[hidden]";
      }
    }
    line = std::move(out);
  }
  return r;
}

}  // namespace smtp
