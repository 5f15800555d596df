// The document as the TOML reader is given it, and the reader's fault
// descriptions as the load message shows them: stand-ins keep code points the
// reader cannot classify away from it, and a fault inside the password's
// value is trimmed to its kind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace conf {

// What the reader parses, and how to get the document's own text back.
struct readerInput {
  std::string text;                        // what the reader parses
  std::map<char32_t, char32_t> originals;  // stand-in -> original
};

// `doc` with each code point the reader cannot classify replaced, one for
// one, by a private-use stand-in that occurs nowhere in `doc` (neither written
// out nor as a \u or \U escape), so that every line and column stays where it
// is. Invalid UTF-8 is passed on unchanged, for the reader to refuse.
readerInput shelter(std::string_view doc);

// `text` taken from the reader, with the original code points back in place
// of the stand-ins of `input`.
std::string restored(const readerInput& input, std::string_view text);

// The reader's `description` of a syntax fault at `line` and `column` (both
// from 1, columns in code points) of `input.text`, made fit for the load
// message: originals restored, control characters escaped so that it stays on
// one line, and cut to the kind of fault ("Error while parsing string") when
// the reader stopped inside the value of a key that names the password. The
// key is judged as the reader decodes it, escapes and quotes included, at any
// depth of inline tables and arrays.
std::string faultDescription(const readerInput& input,
                             std::string_view description, std::uint32_t line,
                             std::uint32_t column);

// True when `key`, as decoded, names a secret: it contains "smtp_password"
// (or another key listed as a secret in toml_input.cc) in any mix of case.
bool namesPassword(std::string_view key);

}  // namespace conf
