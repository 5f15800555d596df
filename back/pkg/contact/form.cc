#include "back/pkg/contact/form.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>

#include "back/pkg/api/keys.h"
#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace contact {
namespace {

namespace json = boost::json;

// U+FFFD in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The deepest nesting of arrays and objects taken under a key the form does
// not know; deeper is not decodable. The parser recurses once per level (a
// few hundred bytes of stack each), so without a bound a body of nested
// brackets would overflow the request thread's stack and end the process.
constexpr std::size_t maxDepth = 1000;

struct fieldKey {
  std::string_view key;  // the JSON key, as the page writes it
  std::string request::*field;
};

// In the order of api::FormKeys.
constexpr std::array<fieldKey, 7> fieldKeys{{
    {api::FormKeys[0], &request::Name},
    {api::FormKeys[1], &request::Email},
    {api::FormKeys[2], &request::Phone},
    {api::FormKeys[3], &request::Company},
    {api::FormKeys[4], &request::Message},
    {api::FormKeys[5], &request::CaptchaId},
    {api::FormKeys[6], &request::CaptchaDigits},
}};

struct bound {
  std::string request::*field;
  std::size_t least;
  std::size_t most;
};

constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

// In the order the fields are tested; lengths in bytes.
constexpr std::array<bound, 7> bounds{{
    {&request::Name, 1, 200},
    {&request::Email, 1, 200},
    {&request::Phone, 0, 200},
    {&request::Company, 0, 200},
    {&request::Message, 1, 10000},
    {&request::CaptchaId, 1, unbounded},
    {&request::CaptchaDigits, 1, unbounded},
}};

// The code unit of the escape "\uXXXX" at `at`, or nullopt when there is
// none there.
std::optional<char32_t> unicodeEscape(std::string_view text, std::size_t at) {
  if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u')
    return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::HexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the escape that starts at text[at] (a backslash) to `out` and
// returns the index after it. A surrogate escape that is not the first half
// of a pair followed by its second half becomes "\ufffd"; the next escape is
// then read on its own.
std::size_t copyEscape(std::string_view text, std::size_t at,
                       std::string& out) {
  const auto unit = unicodeEscape(text, at);
  if (!unit) {
    // A two-character escape ("\"" must not end the string), or a broken
    // one that the parser refuses.
    const std::size_t length = std::min<std::size_t>(2, text.size() - at);
    out.append(text.substr(at, length));
    return at + length;
  }
  if (!isHighSurrogate(*unit) && !isLowSurrogate(*unit)) {
    out.append(text.substr(at, 6));
    return at + 6;
  }
  if (isHighSurrogate(*unit)) {
    if (const auto next = unicodeEscape(text, at + 6);
        next && isLowSurrogate(*next)) {
      out.append(text.substr(at, 12));
      return at + 12;
    }
  }
  out.append("\\ufffd");
  return at + 6;
}

// Clients may send texts holding bytes that are not UTF-8 and escapes of
// unpaired surrogates, and each must read as U+FFFD; Boost.JSON refuses
// both. This pass mends them inside every string before parsing. Outside
// strings nothing changes, so whatever is not JSON stays not JSON.
std::string mendStrings(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (!inString || c == '"') {
      if (c == '"') inString = !inString;
      out += c;
      ++i;
    } else if (c == '\\') {
      i = copyEscape(body, i, out);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      const base::Utf8Char decoded = base::DecodeUtf8(body.substr(i));
      out.append(decoded.valid ? body.substr(i, decoded.size) : replacement);
      i += decoded.size;
    }
  }
  return out;
}

// The field that `key` fills among the form's keys and the `extra` ones:
// exact match first, else without regard to case; null for a key the form
// does not know.
std::string request::*fieldFor(std::string_view key,
                               std::span<const fieldKey> extra) {
  const std::span<const fieldKey> lists[] = {fieldKeys, extra};
  for (const auto& list : lists) {
    for (const fieldKey& f : list) {
      if (f.key == key) return f.field;
    }
  }
  for (const auto& list : lists) {
    for (const fieldKey& f : list) {
      if (api::SameKey(key, f.key)) return f.field;
    }
  }
  return nullptr;
}

// The keys beyond the form's own that `keys` switches on.
std::vector<fieldKey> extraFields(const extraKeys& keys) {
  std::vector<fieldKey> extra;
  if (!keys.Honeypot.empty()) {
    extra.push_back({keys.Honeypot, &request::Honeypot});
  }
  if (keys.Work) extra.push_back({api::WorkKey, &request::Work});
  if (keys.Topic) extra.push_back({api::TopicKey, &request::Topic});
  return extra;
}

// The parser's event handler: fills a request from the members of the
// top-level object. Depth counts the open arrays and objects, so the
// members' values are at depth 1 and anything deeper belongs to a value
// being skipped.
class formHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit formHandler(const extraKeys& keys) : extra(extraFields(keys)) {}

  request form;
  std::string failure;  // why the handler stopped the parse

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    return open(ec);
  }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    target = fieldFor(key, extra);
    key.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1 && target) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    if (depth == 1 && target) {
      text.append(s.data(), s.size());
      form.*target = std::move(text);
      text.clear();
      target = nullptr;
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }

  // Null at the top leaves every field empty; as a member's value it
  // changes nothing, like an absent member.
  bool on_null(json::error_code&) {
    if (depth == 1) target = nullptr;
    return true;
  }

  // Comments are refused by the parser's options and never reported.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool fail(json::error_code& ec, std::string why) {
    failure = std::move(why);
    ec = boost::system::errc::make_error_code(
        boost::system::errc::invalid_argument);
    return false;
  }
  bool wrongType(json::error_code& ec) {
    return fail(ec, "the value of a form field is not a text");
  }
  bool open(json::error_code& ec) {
    if (depth == 1 && target) return wrongType(ec);
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    target = nullptr;
    return true;
  }
  bool scalar(json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    if (depth == 1 && target) return wrongType(ec);
    return true;
  }

  std::size_t depth = 0;
  std::string key;
  std::string request::*target = nullptr;  // the field the next value fills
  std::string text;
  std::vector<fieldKey> extra;
};

}  // namespace

base::Result<request> decodeRequest(std::string_view body) {
  return decodeRequest(body, extraKeys{});
}

base::Result<request> decodeRequest(std::string_view body,
                                    const extraKeys& keys) {
  const std::string mended = mendStrings(body);
  json::parse_options options;
  options.max_depth = maxDepth;
  json::basic_parser<formHandler> parser(options, keys);
  json::error_code ec;
  // write_some stops after the first complete value: the rest of the body
  // is never looked at.
  parser.write_some(false, mended.data(), mended.size(), ec);
  if (ec || !parser.done()) {
    const std::string& why = parser.handler().failure;
    return base::Fail(why.empty() ? "the body is not JSON: " + ec.message()
                                  : why);
  }
  return parser.handler().form;
}

bool withinBounds(const request& form) { return withinBounds(form, true); }

bool withinBounds(const request& form, bool digitsAsked) {
  for (const bound& b : bounds) {
    if (!digitsAsked && b.field == &request::CaptchaDigits) continue;
    const std::size_t length = (form.*b.field).size();
    if (length < b.least || length > b.most) return false;
  }
  return true;
}

}  // namespace contact
