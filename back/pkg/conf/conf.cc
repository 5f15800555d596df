#include "back/pkg/conf/conf.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <toml++/toml.h>

#include "platform/base/diag.h"
#include "platform/base/utf8.h"
#include "platform/os/file.h"

namespace conf {

conf& Conf = *new conf;

namespace {

// Only this much of the file is ever read, with a single read.
constexpr std::size_t maxConfigBytes = 10000;

base::Result<std::string> readOnce(os::Reader& reader) {
  std::vector<std::uint8_t> buffer(maxConfigBytes);
  auto n = reader.Read(buffer);
  if (!n) return std::move(n).error();
  if (*n == 0) return base::Fail("EOF");
  return std::string(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(*n));
}

std::string_view withoutBom(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One part of a dotted quad: 0-255, no leading zero.
bool isByteText(std::string_view part) {
  if (part.empty() || part.size() > 3) return false;
  if (!std::all_of(part.begin(), part.end(), isDigit)) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  int value = 0;
  for (const char c : part) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isIPv4(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || !isByteText(text.substr(0, dot)))
      return false;
    text.remove_prefix(dot + 1);
  }
  return isByteText(text);
}

// RFC 4291 section 2.2 text forms: eight groups of one to four hex digits,
// one "::" standing for at least one group of zeros, and a dotted IPv4 tail
// in place of the last two groups.
bool isIPv6(std::string_view text) {
  int groups = 0;
  bool compressed = false;
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && isHexDigit(text[n])) ++n;
    if (n == 0) return false;
    if (n < text.size() && text[n] == '.') {
      if (groups > 6 || !isIPv4(text)) return false;
      groups += 2;
      break;
    }
    if (n > 4) return false;
    ++groups;
    text.remove_prefix(n);
    if (text.empty()) break;
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (compressed) return false;
      compressed = true;
      text.remove_prefix(1);
    }
    if (groups >= 8) return false;
  }
  return compressed ? groups < 8 : groups == 8;
}

constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|

struct unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};
constexpr unit units[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

std::string_view takeDigits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  const std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

// The value of a digit string, or nothing above 2^63.
std::optional<std::uint64_t> wholeValue(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (value > (limit - 1) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

// floor(scale * 0.<digits>), exactly for any number of digits: multiplying
// from the last digit up leaves the integer part as the final carry, which
// stays below 10 * scale.
std::uint64_t fractionValue(std::string_view digits, std::uint64_t scale) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    carry = (scale * static_cast<std::uint64_t>(*it - '0') + carry) / 10;
  }
  return carry;
}

// One piece such as "1.5h" at the front of `text`, in nanoseconds (at most
// 2^63), consumed from `text`.
base::Result<std::uint64_t> takePiece(std::string_view& text,
                                      std::string_view whole) {
  const auto invalid = [whole] {
    return base::Fail(base::Format("invalid duration %q", {whole}));
  };
  const auto outOfRange = [whole] {
    return base::Fail(base::Format("duration %q is out of range", {whole}));
  };
  if (text[0] != '.' && !isDigit(text[0])) return invalid();
  const std::string_view integer = takeDigits(text);
  std::string_view fraction;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    fraction = takeDigits(text);
  }
  if (integer.empty() && fraction.empty()) return invalid();
  std::size_t n = 0;
  while (n < text.size() && text[n] != '.' && !isDigit(text[n])) ++n;
  const std::string_view name = text.substr(0, n);
  text.remove_prefix(n);
  if (name.empty()) {
    return base::Fail(base::Format("missing unit in duration %q", {whole}));
  }
  const auto u = std::find_if(std::begin(units), std::end(units),
                              [name](const unit& x) { return x.name == name; });
  if (u == std::end(units)) {
    return base::Fail(
        base::Format("unknown unit %q in duration %q", {name, whole}));
  }
  const std::optional<std::uint64_t> count = wholeValue(integer);
  if (!count || *count > limit / u->nanoseconds) return outOfRange();
  const std::uint64_t value = *count * u->nanoseconds;
  const std::uint64_t part = fractionValue(fraction, u->nanoseconds);
  if (part > limit - value) return outOfRange();
  return value + part;
}

// toml++ 3.3 asks of many characters whether they are blanks, and for some
// code points its lookup table has no answer: it reaches an unreachable
// branch, which is undefined behaviour. Those code points (Latin-1 letters
// among them) are handed to the reader as stand-ins from a private-use plane
// that it answers for and treats alike, one code point for one, so that
// every line and column stays where it is; texts taken from the reader get
// the originals back.
// The test mirrors the reader's table of blanks.
bool unanswered(char32_t c) {
  if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) {
    return false;
  }
  const std::uint64_t group = (c - 0xA0) / 0x3FA;
  if (((std::uint64_t{1} << group) & 0x7FFFFFFFFFFFF75Eu) != 0) return false;
  return group != 5 && group != 7;
}

struct readerInput {
  std::string text;                        // what the reader parses
  std::map<char32_t, char32_t> originals;  // stand-in -> original
};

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
    const std::string_view hex = doc.substr(i + 1, digits);
    if (digits == 0 || hex.size() != digits ||
        !std::all_of(hex.begin(), hex.end(), isHexDigit)) {
      continue;
    }
    std::uint32_t value = 0;
    for (const char h : hex) {
      const int digit = isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    present.insert(value);
  }
  return present;
}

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

struct entry {
  const toml::key* key;
  const toml::node* node;
};

// The top-level key `name`, else its ALL-CAPS form.
std::optional<entry> lookup(const toml::table& table, std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  for (const std::string_view form : {name, std::string_view(upper)}) {
    if (auto it = table.find(form); it != table.end()) {
      return entry{&it->first, &it->second};
    }
  }
  return std::nullopt;
}

std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    default:
      return "a table";
  }
}

std::string at(const toml::source_position& position,
               std::string_view description) {
  return base::Format("(%d, %d): %s",
                      {position.line, position.column, description});
}

base::Error wrongType(const entry& e, std::string_view wanted) {
  return base::Fail(
      at(e.key->source().begin,
         base::Format("'%s' should be %s, not %s",
                      {e.key->str(), wanted, typeName(*e.node)})));
}

// Text and integer fields in their declared order; the duration comes last.
struct field {
  std::string_view key;
  std::string conf::*text;
  std::int64_t conf::*integer;
};
constexpr field fields[] = {
    {"bind_host", &conf::BindHost, nullptr},
    {"bind_port", nullptr, &conf::BindPort},
    {"smtp_host", &conf::SMTPHost, nullptr},
    {"smtp_port", nullptr, &conf::SMTPPort},
    {"smtp_username", &conf::SMTPUsername, nullptr},
    {"smtp_password", &conf::SMTPPassword, nullptr},
    {"smtp_receiver", &conf::SMTPReceiver, nullptr},
    {"captcha_directory", &conf::CaptchaDirectory, nullptr},
    {"captcha_length", nullptr, &conf::CaptchaLength},
    {"captcha_width", nullptr, &conf::CaptchaWidth},
    {"captcha_height", nullptr, &conf::CaptchaHeight},
};

base::Result<void> fill(const field& f, const entry& e,
                        const readerInput& input, conf& c) {
  if (f.text != nullptr) {
    const auto* s = e.node->as_string();
    if (s == nullptr) return wrongType(e, "a string");
    c.*f.text = restored(input, s->get());
    return {};
  }
  const auto* n = e.node->as_integer();
  if (n == nullptr) return wrongType(e, "an integer");
  c.*f.integer = n->get();
  return {};
}

base::Result<void> fillExpiration(const entry& e, const readerInput& input,
                                  conf& c) {
  if (const auto* n = e.node->as_integer()) {
    c.CaptchaExpiration = std::chrono::nanoseconds(n->get());
    return {};
  }
  const auto* s = e.node->as_string();
  if (s == nullptr) {
    return wrongType(e, "an integer count of nanoseconds or a duration string");
  }
  auto d = parseDuration(restored(input, s->get()));
  if (!d) {
    return base::Fail(at(e.node->source().begin,
                         base::Format("bad value for '%s': %s",
                                      {e.key->str(), d.error().message})));
  }
  c.CaptchaExpiration = *d;
  return {};
}

base::Result<void> fillAll(const toml::table& table, const readerInput& input,
                           conf& c) {
  for (const field& f : fields) {
    if (auto e = lookup(table, f.key)) {
      if (auto filled = fill(f, *e, input, c); !filled) return filled;
    }
  }
  if (auto e = lookup(table, "captcha_expiration"))
    return fillExpiration(*e, input, c);
  return {};
}

// The reader's fault descriptions may quote the offending text. When it
// stopped inside the password's value, only the kind of fault is kept.
bool namesPassword(std::string_view key) {
  constexpr std::string_view name = "smtp_password";
  if (key.size() < name.size()) return false;
  for (std::size_t i = 0; i + name.size() <= key.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < name.size() && same; ++j) {
      same = std::tolower(static_cast<unsigned char>(key[i + j])) == name[j];
    }
    if (same) return true;
  }
  return false;
}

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
      if (mode == inKey) top.key.append(doc.substr(i, end - i));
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
std::size_t offsetOf(std::string_view doc,
                     const toml::source_position& position) {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const auto byte = static_cast<unsigned char>(doc[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (line == position.line && column == position.column) return i;
    if (line > position.line) return i;
    if (byte == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return doc.size();
}

// The reader may quote offending text that holds a line break or another
// control character; the message stays on one line.
std::string escapeControls(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr std::string_view hex = "0123456789abcdef";
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string syntaxFault(const readerInput& input,
                        const toml::parse_error& error) {
  const toml::source_position& begin = error.source().begin;
  std::string description = restored(input, error.description());
  const std::string_view text = input.text;
  if (stoppedInPassword(text.substr(0, offsetOf(text, begin)))) {
    // "Error while parsing <kind>: <details>"; the reader's descriptions
    // without details name no text of the document.
    description.resize(std::min(description.size(), description.find(": ")));
  }
  return at(begin, escapeControls(description));
}

base::Result<void> load(std::string_view doc, conf& c) {
  const readerInput input = shelter(withoutBom(doc));
  toml::parse_result parsed = toml::parse(std::string_view(input.text));
  if (!parsed) return base::Fail(syntaxFault(input, parsed.error()));
  return fillAll(parsed.table(), input, c);
}

bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value >= low && value <= high;
}

static_assert(MinCaptchaSide == 16 && MaxCaptchaSide == 4096 &&
                  MaxCaptchaLength == 100,
              "the bad-value messages below name these bounds");

// Every check runs, so that one start reports every problem.
bool validate(const conf& c, const std::string& path) {
  bool ok = true;
  const auto check = [&](bool good, std::string_view format) {
    if (good) return;
    base::Report(format, path);
    ok = false;
  };
  // Zero is a missing value; other values outside the bounds are bad ones.
  const auto checkCount = [&](std::int64_t value, std::int64_t low,
                              std::int64_t high, std::string_view missing,
                              std::string_view bad) {
    check(value != 0, missing);
    check(value == 0 || inRange(value, low, high), bad);
  };
  // clang-format off
  check(isIPAddress(c.BindHost),
        "ERROR: bad value for 'bind_host' in config file %q: should be a valid IP address\n");
  check(inRange(c.BindPort, 1, 65535),
        "ERROR: bad value for 'bind_port' in config file %q: should be an integer in 1-65535\n");
  check(!c.SMTPHost.empty(),
        "ERROR: missing value for 'smtp_host' in config file %q\n");
  check(inRange(c.SMTPPort, 1, 65535),
        "ERROR: bad value for 'smtp_port' in config file %q: should be an integer in 1-65535\n");
  check(!c.SMTPUsername.empty(),
        "ERROR: missing value for 'smtp_username' in config file %q\n");
  check(!c.SMTPPassword.empty(),
        "ERROR: missing value for 'smtp_password' in config file %q\n");
  check(!c.SMTPReceiver.empty(),
        "ERROR: missing value for 'smtp_receiver' in config file %q\n");
  check(!c.CaptchaDirectory.empty(),
        "ERROR: missing value for 'captcha_directory' in config file %q\n");
  checkCount(c.CaptchaLength, 1, MaxCaptchaLength,
             "ERROR: missing value for 'captcha_length' in config file %q\n",
             "ERROR: bad value for 'captcha_length' in config file %q: should be an integer in 1-100\n");
  checkCount(c.CaptchaWidth, MinCaptchaSide, MaxCaptchaSide,
             "ERROR: missing value for 'captcha_width' in config file %q\n",
             "ERROR: bad value for 'captcha_width' in config file %q: should be an integer in 16-4096\n");
  checkCount(c.CaptchaHeight, MinCaptchaSide, MaxCaptchaSide,
             "ERROR: missing value for 'captcha_height' in config file %q\n",
             "ERROR: bad value for 'captcha_height' in config file %q: should be an integer in 16-4096\n");
  // clang-format on
  return ok;
}

}  // namespace

bool isIPAddress(std::string_view text) {
  const std::size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return false;
  return text[first] == '.' ? isIPv4(text) : isIPv6(text);
}

base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty())
    return base::Fail(base::Format("invalid duration %q", {whole}));
  std::uint64_t total = 0;
  while (!text.empty()) {
    auto piece = takePiece(text, whole);
    if (!piece) return std::move(piece).error();
    if (*piece > limit - total) {
      return base::Fail(base::Format("duration %q is out of range", {whole}));
    }
    total += *piece;
  }
  if (negative) {
    // -(2^63) is the one value whose magnitude has no positive counterpart.
    if (total == limit)
      return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total == limit)
    return base::Fail(base::Format("duration %q is out of range", {whole}));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

bool ParseFile(const std::string& path) {
  return ParseFile(os::RealFiles(), path);
}

bool ParseFile(os::FileSystem& files, const std::string& path) {
  auto reader = files.Open(path);
  if (!reader) {
    base::Report("ERROR: cannot open config file %q: %s\n", path,
                 reader.error().message);
    return false;
  }
  auto text = readOnce(**reader);
  if (!text) {
    base::Report("ERROR: cannot read config file %q: %s\n", path,
                 text.error().message);
    return false;
  }
  if (auto loaded = load(*text, Conf); !loaded) {
    base::Report("ERROR: cannot load toml config from file %q: %s\n", path,
                 loaded.error().message);
    return false;
  }
  return validate(Conf, path);
}

}  // namespace conf
