// Configuration loader: the input's first bytes choose how the password's
// line is written (key spelling, string form, and where the value is cut
// short), the rest becomes the text around that line. Never a crash, and no
// message shows any byte of the password: its value is the only place in the
// document holding the byte 0xA7, which the password has in every four bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "back/pkg/conf/conf.h"
#include "fuzz/check.h"
#include "platform/base/diag.h"
#include "platform/os/file.h"

namespace {

// "§Pw§zq§8X§K§": U+00A7 is C2 A7, so a 0xA7 byte in every four.
constexpr std::string_view password =
    "\xC2\xA7Pw\xC2\xA7zq\xC2\xA7"
    "8X\xC2\xA7K\xC2\xA7";

constexpr std::string_view keys[] = {
    "smtp_password",           "SMTP_PASSWORD",
    "\"smtp_password\"",       "'smtp_password'",
    "\"smtp\\u005Fpassword\"", "\"SMTP\\u005fPASSWORD\"",
    "\"smtp_\\u0070assword\"", "x.smtp_password",
    "smtp_password_2",
};

// The value as written: each form's text with the password in it.
std::string valueText(unsigned form) {
  const std::string p(password);
  switch (form % 8) {
    case 0:
      return "\"" + p + "\"";
    case 1:
      return "'" + p + "'";
    case 2:
      return "\"\"\"\n" + p + "\"\"\"";
    case 3:
      return "'''" + p + "'''";
    case 4:  // the marks as escapes, the rest written out
      return "\"\\u00A7Pw\xC2\xA7zq\\u00a7"
             "8X\xC2\xA7K\\U000000A7\"";
    case 5:
      return "{ smtp_password = \"" + p + "\" }";
    case 6:
      return "[ \"" + p + "\" ]";
    default:
      return "\"" + p + "\\q\"";  // an invalid escape after it
  }
}

// The document in memory, delivered in one read.
class memoryFiles final : public os::FileSystem {
 public:
  explicit memoryFiles(std::string text) : doc(std::move(text)) {}
  base::Result<std::unique_ptr<os::Reader>> Open(const std::string&) override {
    return std::unique_ptr<os::Reader>(new reader(doc));
  }
  base::Result<std::unique_ptr<os::Writer>> Create(
      const std::string&) override {
    return base::Fail("create: read-only");
  }
  base::Result<void> Remove(const std::string&) override {
    return base::Fail("remove: read-only");
  }

 private:
  class reader final : public os::Reader {
   public:
    explicit reader(const std::string& text) : bytes(text) {}
    base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      const std::size_t n = std::min(buffer.size(), bytes.size() - at);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                  buffer.begin());
      at += n;
      return n;
    }

   private:
    const std::string& bytes;
    std::size_t at = 0;
  };
  std::string doc;
};

std::string withoutMark(std::string_view text) {
  std::string out(text);
  std::erase(out, '\xA7');
  return out;
}

// `text` without a multi-line string opener. One left open before the
// password's line would end at the opener of a multi-line password value, and
// the reader would take the password for the next key's name: then the
// document no longer holds a password for any loader to hide.
std::string withoutTripleQuotes(std::string text) {
  for (const std::string_view triple : {"\"\"\"", "'''"}) {
    for (std::size_t at; (at = text.find(triple)) != std::string::npos;)
      text.erase(at, 1);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input = fuzz::Text(data, size);
  if (input.size() < 3) return 0;
  const std::string_view key =
      keys[static_cast<unsigned char>(input[0]) % std::size(keys)];
  std::string value = valueText(static_cast<unsigned char>(input[1]));
  const auto cut = static_cast<unsigned char>(input[2]);
  if (cut != 0 && cut - 1u < value.size()) value.resize(cut - 1u);
  input.remove_prefix(3);
  const std::size_t split = std::min(input.find('\xFF'), input.size());
  const std::string before =
      withoutTripleQuotes(withoutMark(input.substr(0, split)));
  const std::string after =
      withoutMark(input.substr(std::min(split + 1, input.size())));
  // The password's line stands on a line of its own, as a person writes
  // it; text run into it would make its bytes part of another key's value.
  memoryFiles files(before + "\n" + std::string(key) + " = " + value + "\n" +
                    after);

  std::string messages;
  base::Sink previous =
      base::SetSink([&](std::string_view text) { messages += text; });
  conf::Conf = conf::Config{};
  static_cast<void>(conf::ParseFile(files, "fuzz.conf"));
  base::SetSink(std::move(previous));
  fuzz::Check(messages.find('\xA7') == std::string::npos,
              "a message shows a byte of the password");
  return 0;
}
