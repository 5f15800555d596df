#include "back/pkg/conf/toml_input.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/ascii.h"
#include "platform/base/quote.h"
#include "platform/base/utf8.h"

namespace conf {
namespace {

// toml++ 3.3 asks of many characters whether they are blanks, and for some
// code points its lookup table has no answer: it reaches an unreachable
// branch, which is undefined behaviour. Those code points (Latin-1 letters
// among them) are handed to the reader as stand-ins from a private-use plane
// that it answers for and treats alike, one code point for one, so that
// every line and column stays where it is; texts taken from the reader get
// the originals back.
bool unanswered(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  const std::uint64_t group = (c - 0xA0) / 0x3FA;
  if (((std::uint64_t{1} << group) & 0x7FFFFFFFFFFFF75Eu) != 0) return false;
  return group != 5 && group != 7;
}

// The value of `hex`, when it is made of hexadecimal digits only and fits in
// 32 bits (at most eight digits).
std::optional<char32_t> hexValue(std::string_view hex) {
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char h : hex) {
    const int digit = base::HexDigitValue(h);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// Every code point `doc` holds, written out or as a \u or \U escape
// (wherever one stands), so that stand-ins can be chosen among the others.
std::set<char32_t> codePointsIn(std::string_view doc) {
  std::set<char32_t> present;
  for (std::size_t i = 0; i < doc.size();) {
    const base::Utf8Char c = base::DecodeUtf8(doc.substr(i));
    if (c.valid) present.insert(c.code);
    i += c.size;
    if (c.code != '\\' || i == doc.size()) continue;
    const std::size_t digits = doc[i] == 'u' ? 4 : doc[i] == 'U' ? 8 : 0;
    if (digits == 0) continue;
    const std::string_view hex = doc.substr(i + 1, digits);
    const std::optional<char32_t> value =
        hex.size() == digits ? hexValue(hex) : std::nullopt;
    if (!value) continue;
    present.insert(*value);
  }
  return present;
}

}  // namespace

readerInput shelter(std::string_view doc) {
  readerInput input;
  const std::set<char32_t> present = codePointsIn(doc);
  std::map<char32_t, char32_t> standIns;  // original -> stand-in
  char32_t next = 0xF0000;                // plane 15, private use
  for (std::size_t i = 0; i < doc.size();) {
    const base::Utf8Char c = base::DecodeUtf8(doc.substr(i));
    if (!c.valid || !unanswered(c.code)) {
      input.text.append(doc.substr(i, c.size));
    } else {
      auto [it, added] = standIns.try_emplace(c.code, 0);
      if (added) {
        while (present.contains(next)) ++next;
        it->second = next++;
        input.originals[it->second] = c.code;
      }
      base::AppendUtf8(input.text, it->second);
    }
    i += c.size;
  }
  return input;
}

// `text` from the reader with the original code points back.
std::string restored(const readerInput& input, std::string_view text) {
  if (input.originals.empty()) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::DecodeUtf8(text.substr(i));
    const auto original = input.originals.find(c.code);
    if (c.valid && original != input.originals.end()) {
      base::AppendUtf8(out, original->second);
    } else {
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

namespace {

// The end of the string that opens at `i` (any of the four kinds), or the
// line break that cuts off an unterminated single-line one.
std::size_t skipString(std::string_view doc, std::size_t i) {
  const char quote = doc[i];
  const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
  const bool multiLine = doc.substr(i).starts_with(triple);
  std::size_t j = i + (multiLine ? 3 : 1);
  while (j < doc.size()) {
    const char c = doc[j];
    if (c == '\\' && quote == '"') {
      j += 2;
    } else if (c == '\n' && !multiLine) {
      return j;
    } else if (c != quote) {
      ++j;
    } else if (!multiLine) {
      return j + 1;
    } else {
      // A run of three to five quotes closes; up to two belong to the text.
      std::size_t run = 0;
      while (j + run < doc.size() && doc[j + run] == quote) ++run;
      j += run;
      if (run >= 3) return j;
    }
  }
  return doc.size();
}

std::size_t skipComment(std::string_view doc, std::size_t i) {
  const std::size_t end = doc.find('\n', i);
  return end == std::string_view::npos ? doc.size() : end;
}

std::size_t skipHeader(std::string_view doc, std::size_t i) {
  while (i < doc.size() && doc[i] != '\n') {
    i = doc[i] == '"' || doc[i] == '\'' ? skipString(doc, i) : i + 1;
  }
  return i;
}

// The escape of a basic string that stands for one character: \b \t \n \f
// \r \" \\; nothing for any other.
std::optional<char> simpleEscape(char c) {
  switch (c) {
    case 'b':
      return '\b';
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return std::nullopt;
  }
}

// The text a quoted key part stands for, as the reader decodes it: a literal
// string's content as written, a basic string's with its escapes decoded. A
// part the reader had not finished keeps what it has; an escape it would
// refuse stays as written.
std::string keyPartText(std::string_view part) {
  const char quote = part[0];
  part.remove_prefix(1);
  if (!part.empty() && part.back() == quote) part.remove_suffix(1);
  if (quote == '\'') return std::string(part);
  std::string out;
  std::size_t i = 0;
  while (i < part.size()) {
    if (part[i] != '\\' || i + 1 == part.size()) {
      out += part[i++];
      continue;
    }
    const char kind = part[i + 1];
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    const std::string_view hex = part.substr(i + 2, digits);
    const std::optional<char32_t> code =
        digits != 0 && hex.size() == digits ? hexValue(hex) : std::nullopt;
    if (code && *code <= 0x10FFFF && (*code < 0xD800 || *code > 0xDFFF)) {
      base::AppendUtf8(out, *code);
      i += 2 + digits;
    } else if (const std::optional<char> c = simpleEscape(kind)) {
      out += *c;
      i += 2;
    } else {
      out += part.substr(i, 2);
      i += 2;
    }
  }
  return out;
}

// Follows `doc` (the text before the reader's error, which it accepted) and
// tells whether the value being read at its end belongs to a password key,
// at any depth of inline tables and arrays. A key stays current until the
// next one starts.
bool stoppedInPassword(std::string_view doc) {
  struct frame {
    char open;
    std::string key;
  };
  std::vector<frame> stack{{'\0', {}}};
  enum { keyStart, inKey, inValue } mode = keyStart;
  std::size_t i = 0;
  while (i < doc.size()) {
    const char c = doc[i];
    frame& top = stack.back();
    const bool root = stack.size() == 1;
    if (c == '#') {
      i = skipComment(doc, i);
    } else if (c == '"' || c == '\'') {
      const std::size_t end = skipString(doc, i);
      if (mode == keyStart) {
        top.key.clear();
        mode = inKey;
      }
      if (mode == inKey) top.key.append(keyPartText(doc.substr(i, end - i)));
      i = end;
    } else if (mode == keyStart) {
      if (root && c == '[') {
        top.key.clear();
        i = skipHeader(doc, i);
      } else if (!root && c == '}') {
        stack.pop_back();
        mode = inValue;
        ++i;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else {
        top.key.clear();
        mode = inKey;
      }
    } else if (mode == inKey) {
      if (c == '=') mode = inValue;
      if (c == '\n') mode = keyStart;
      if (c != '=' && c != '\n') top.key += c;
      ++i;
    } else {
      const bool nextKey =
          c == '{' || (c == ',' && top.open == '{') || (c == '\n' && root);
      if (c == '[' || c == '{') {
        stack.push_back({c, {}});
      } else if ((c == ']' || c == '}') && !root) {
        stack.pop_back();
      }
      if (nextKey) mode = keyStart;
      ++i;
    }
  }
  return std::any_of(stack.begin(), stack.end(),
                     [](const frame& f) { return namesPassword(f.key); });
}

// The byte offset of a reader position: lines count from 1 at each '\n',
// columns count code points from 1.
std::size_t offsetOf(std::string_view doc, std::uint32_t atLine,
                     std::uint32_t atColumn) {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto byte = static_cast<unsigned char>(doc[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (line == atLine && column == atColumn) return i;
    if (line > atLine) return i;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return doc.size();
}

}  // namespace

bool namesPassword(std::string_view key) {
  // Every key whose value is a secret; the store's URL may hold its
  // password.
  constexpr std::string_view secrets[] = {"smtp_password", "captcha_store",
                                          "captcha_pow_key"};
  return std::any_of(std::begin(secrets), std::end(secrets),
                     [key](std::string_view secret) {
                       return base::ContainsIgnoreCase(key, secret);
                     });
}

std::string faultDescription(const readerInput& input,
                             std::string_view description, std::uint32_t line,
                             std::uint32_t column) {
  std::string text = restored(input, description);
  const std::string_view doc = input.text;
  if (stoppedInPassword(doc.substr(0, offsetOf(doc, line, column)))) {
    // "Error while parsing <kind>: <details>"; the reader's descriptions
    // without details name no text of the document.
    text.resize(std::min(text.size(), text.find(": ")));
  }
  // The reader may quote offending text that holds a line break or another
  // control character; the message stays on one line.
  return base::EscapeControls(text);
}

}  // namespace conf
