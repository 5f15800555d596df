/*
 * Implements the parts of an HTTP exchange that handlers touch: looking up request fields,
 * collecting a response and splitting a request target. Response names are made canonical when
 * stored, while lookups and removals ignore case, so callers may spell a name either way. A status
 * of 0 marks a response whose header is still open, and WriteHeader, Write and Reset all turn on
 * it. Splitting copies only a path that holds escapes, so its views depend on both the target and
 * the scratch string.
 */
#include "platform/http/http.h"

// Target splitting and percent-decoding are written here: Debian ships
// Boost.URL without its compiled library, and the rules take a few lines.

#include <algorithm>
#include <cassert>

#include "platform/base/ascii.h"

namespace http {
namespace {

// RFC 7230 tchar: the characters of a field name.
bool isTokenChar(char c) {
  if (base::IsLetterOrDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

base::Result<std::string_view> decodePath(std::string_view path,
                                          std::string& scratch) {
  if (path.find('%') == std::string_view::npos) return path;
  scratch.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      scratch += path[i];
      continue;
    }
    // Both digits must lie inside the path: in "/%4" the '%' is at 1 and the size is 3, so 1 + 2 <
    // 3 fails and the escape is refused. The second digit is read only after the first proved
    // valid.
    const int hi = i + 2 < path.size() ? base::HexDigitValue(path[i + 1]) : -1;
    const int lo = hi >= 0 ? base::HexDigitValue(path[i + 2]) : -1;
    if (lo < 0) return base::Fail("http: bad escape in request path");
    // For "%2F" this is 2 * 16 + 15 = 47, a '/'. Decoded characters are not scanned again, so
    // "%2541" yields "%41".
    scratch += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return std::string_view(scratch);
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const Field& f : Fields) {
    if (base::EqualsIgnoreCase(f.Name, name)) return f.Value;
  }
  return std::nullopt;
}

base::Result<std::string_view> Request::ReadBody() const {
  if (Body == nullptr) return std::string_view();
  return Body->ReadBody();
}

std::string CanonicalName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return out;
  bool startOfWord = true;
  for (char& c : out) {
    c = startOfWord ? base::ToUpper(c) : base::ToLower(c);
    // Each '-' starts a new word, also directly after another one: "-x--y" becomes "-X--Y".
    startOfWord = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::string copy(value);  // `value` may point into an entry Del removes
  Del(name);
  // The entry goes to the end, so setting a name already held moves it behind the other fields.
  entries.emplace_back(CanonicalName(name), std::move(copy));
}

void Headers::Add(std::string_view name, std::string_view value) {
  entries.emplace_back(CanonicalName(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries, [&](const Entry& e) {
    return base::EqualsIgnoreCase(e.first, name);
  });
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const Entry& e : entries) {
    if (base::EqualsIgnoreCase(e.first, name)) return e.second;
  }
  return std::nullopt;
}

void ResponseWriter::WriteHeader(int code) {
  assert(code >= 100 && code <= 999);
  if (status == 0) status = code;
}

void ResponseWriter::Write(std::string_view data) {
  // Takes effect only while the status is 0; a code fixed earlier stays.
  WriteHeader(200);
  body.append(data);
}

void ResponseWriter::Reset() {
  status = 0;
  header.Clear();
  late.Clear();
  body.clear();
}

base::Result<TargetParts> SplitTarget(std::string_view target,
                                      std::string& scratch) {
  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    // absolute-form: scheme "://" authority, then the path (RFC 7230 5.3.2)
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return base::Fail("http: unsupported request target");
    }
    rest.remove_prefix(scheme + 3);
    const std::size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view()
                                               : rest.substr(pathStart);
  }
  TargetParts parts;
  // The split comes before decoding, so an escaped "%3F" stays part of the path, and later '?'
  // characters belong to the query.
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.Query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  auto path = decodePath(rest, scratch);
  if (!path) return std::move(path).error();
  parts.Path = *path;
  return parts;
}

}  // namespace http
