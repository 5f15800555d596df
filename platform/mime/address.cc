/*
 * Reduces one mailbox text to its bare address. ParseAddress() turns away blank and non-ASCII
 * input with messages of their own, then runs a parser over the text once. The parser's rules
 * share the cursor `pos` into the input and append what they accept to a string passed in, so
 * comments and blanks outside quotes and brackets drop out. Mailbox() tries the bare form first
 * and starts again from the beginning for the form with angle brackets.
 */
#include "platform/mime/address.h"

#include <cstddef>
#include <optional>

#include "platform/base/ascii.h"

namespace mime {
namespace {

bool isAtext(char c) {
  if (base::IsLetterOrDigit(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) !=
         std::string_view::npos;
}
bool isWsp(char c) { return c == ' ' || c == '\t'; }
bool isVchar(char c) { return c >= '!' && c <= '~'; }

// Recursive descent over the grammar of RFC 5322, section 3.4, without the
// obsolete forms except the "." allowed in display names. Each rule returns
// false (or nothing) without a guarantee about `pos`; callers that backtrack
// save and restore it.
class parser {
 public:
  explicit parser(std::string_view input) : in(input) {}

  std::optional<std::string> Mailbox() {
    if (auto bare = addrSpec(); bare && skipCfws() && atEnd()) return bare;
    pos = 0;
    if (!phrase()) pos = 0;
    if (!skipCfws() || !take('<')) return std::nullopt;
    auto spec = addrSpec();
    if (!spec || !take('>') || !skipCfws() || !atEnd()) return std::nullopt;
    return spec;
  }

 private:
  bool atEnd() const { return pos == in.size(); }
  bool peek(char c) const { return pos < in.size() && in[pos] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }

  void skipWsp() {
    while (pos < in.size() && isWsp(in[pos])) ++pos;
  }

  // Blanks, tabs and comments; false for an unterminated comment.
  bool skipCfws() {
    // Blanks and comments may alternate, so this repeats until neither is next.
    for (;;) {
      skipWsp();
      if (!peek('(')) return true;
      if (!comment()) return false;
    }
  }

  // Expects `pos` on the opening parenthesis, which raises the depth to 1. In "(a (b))" the depth
  // goes 1, 2, 1, 0, and only the 0 ends the comment.
  bool comment() {
    int depth = 0;
    while (pos < in.size()) {
      const char c = in[pos++];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      } else if (c == '\\') {
        // The escaped character is stepped over, so "\)" does not close the comment; a backslash
        // at the end of the input is refused before in[pos] is read.
        if (pos == in.size() || !(isVchar(in[pos]) || isWsp(in[pos])))
          return false;
        ++pos;
      } else if (!isVchar(c) && !isWsp(c)) {
        return false;
      }
    }
    return false;
  }

  bool atextRun() {
    const std::size_t start = pos;
    while (pos < in.size() && isAtext(in[pos])) ++pos;
    return pos > start;
  }

  // quoted-string; appends it as written, quotes included.
  bool quotedString(std::string& out) {
    const std::size_t start = pos;
    if (!take('"')) return false;
    while (pos < in.size() && in[pos] != '"') {
      const char c = in[pos++];
      if (c == '\\') {
        if (pos == in.size() || !(isVchar(in[pos]) || isWsp(in[pos])))
          return false;
        ++pos;
      } else if (!isVchar(c) && !isWsp(c)) {
        return false;
      }
    }
    if (!take('"')) return false;
    out.append(in.substr(start, pos - start));
    return true;
  }

  bool dotAtomText(std::string& out) {
    const std::size_t start = pos;
    if (!atextRun()) return false;
    while (peek('.')) {
      ++pos;
      // Each dot needs an atom after it, which refuses both "a..b" and "a.".
      if (!atextRun()) return false;
    }
    out.append(in.substr(start, pos - start));
    return true;
  }

  bool domainLiteral(std::string& out) {
    const std::size_t start = pos;
    if (!take('[')) return false;
    while (pos < in.size() && in[pos] != ']') {
      const char c = in[pos++];
      if (c == '[' || c == '\\' || (!isVchar(c) && !isWsp(c))) return false;
    }
    if (!take(']')) return false;
    out.append(in.substr(start, pos - start));
    return true;
  }

  std::optional<std::string> addrSpec() {
    std::string spec;
    if (!skipCfws()) return std::nullopt;
    if (!(peek('"') ? quotedString(spec) : dotAtomText(spec)))
      return std::nullopt;
    if (!skipCfws() || !take('@') || !skipCfws()) return std::nullopt;
    spec += '@';
    if (!(peek('[') ? domainLiteral(spec) : dotAtomText(spec)))
      return std::nullopt;
    if (!skipCfws()) return std::nullopt;
    return spec;
  }

  // One or more words; after the first, "." may stand alone ("John Q. Public").
  bool phrase() {
    std::string ignored;
    int words = 0;
    for (;;) {
      // Saved because a failed quotedString() or trailing blanks may have moved `pos`; the phrase
      // ends after its last whole word.
      const std::size_t before = pos;
      if (!skipCfws()) return false;
      // "John Q. Public" is read as four items: John, Q, the dot and Public. A leading dot is
      // refused because `words` is still 0.
      const bool word = peek('"') ? quotedString(ignored) : atextRun();
      if (word || (words > 0 && take('.'))) {
        ++words;
        continue;
      }
      pos = before;
      return words > 0;
    }
  }

  std::string_view in;
  std::size_t pos = 0;
};

bool isAscii(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass as
    // ASCII.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> ParseAddress(std::string_view text) {
  if (text.find_first_not_of(" \t") == std::string_view::npos) {
    return base::Fail("no address");
  }
  if (!isAscii(text)) return base::Fail("non-ASCII character in address");
  if (auto spec = parser(text).Mailbox()) return *std::move(spec);
  return base::Fail("not a single RFC 5322 address");
}

}  // namespace mime
