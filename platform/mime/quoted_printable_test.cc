/*
 * Checks the encoder in two ways: a table compares exact output rule by rule, and a long mixed
 * text is checked only for the length of its encoded lines.
 */
#include "platform/mime/quoted_printable.h"

#include <string>

#include <gtest/gtest.h>

namespace mime {
namespace {

TEST(QuotedPrintableTest, EncodesByTheRules) {
  const std::string a72(72, 'a'), a73(73, 'a'), a74(74, 'a'), a75(75, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The control bytes come with an explicit length because the last is a NUL, where a plain
  // literal would end.
  const Case cases[] = {
      {"empty", "", ""},
      {"printable kept", "Hello, world! ~{}", "Hello, world! ~{}"},
      {"equal sign (RFC 2045 rule 1)", "a=b", "a=3Db"},
      {"form feed (RFC 2045 rule 1)", "a\fb", "a=0Cb"},
      {"controls and DEL", std::string("\x01\x1b\x7f\0", 4), "=01=1B=7F=00"},
      {"utf-8 bytes", "caf\xc3\xa9", "caf=C3=A9"},
      {"LF becomes CRLF", "a\nb", "a\r\nb"},
      {"CR becomes CRLF", "a\rb", "a\r\nb"},
      {"CRLF stays one", "a\r\nb", "a\r\nb"},
      {"LF CR is two breaks", "a\n\rb", "a\r\n\r\nb"},
      {"empty lines kept", "\n\n", "\r\n\r\n"},
      {"inner blank and tab kept", "a b\tc", "a b\tc"},
      {"blank before LF escaped", "a \nb", "a=20\r\nb"},
      {"tab before CRLF escaped", "a\t\r\nb", "a=09\r\nb"},
      {"blank ending the text escaped", "a ", "a=20"},
      {"only blanks on a line", "  \n", " =20\r\n"},
      {"line of one dot", "a\n.\nb", "a\r\n.\r\nb"},
      {"75 characters fit", a75, a75},
      {"76th character moves on", a75 + "b", a75 + "=\r\nb"},
      {"hard break resets the count", a75 + "\n" + a75, a75 + "\r\n" + a75},
      {"escape fits in 75", a72 + "=", a72 + "=3D"},
      {"escape that would not fit", a73 + "=", a73 + "=\r\n=3D"},
      {"final blank escaped after soft break", a74 + " ", a74 + "=\r\n=20"},
      {"blank before soft break kept", a74 + " b", a74 + " =\r\nb"},
      {"long line broken twice", std::string(160, 'x'),
       std::string(75, 'x') + "=\r\n" + std::string(75, 'x') + "=\r\n" +
           std::string(10, 'x')},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since EXPECT_EQ lets the loop go on.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out);
  }
}

TEST(QuotedPrintableTest, NoEncodedLineExceeds76) {
  std::string text;
  // Seven bytes encode to nine characters, one escape and six letters, so soft breaks fall at
  // shifting points of the pattern.
  for (int i = 0; i < 400; ++i)
    text += static_cast<char>(i % 7 == 0 ? '\xe2' : 'a' + i % 26);
  // Of the 90 blanks only the last is escaped; the 100 equal signs fill four lines of 25 escapes.
  text += std::string(90, ' ') + "\n" + std::string(100, '=');
  const std::string out = EncodeQuotedPrintable(text);
  std::size_t start = 0;
  for (std::size_t end; (end = out.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    // The length includes the "=" of a soft break, hence 76 and not 75.
    EXPECT_LE(end - start, 76u) << out.substr(start, end - start);
  }
  // The output does not end in CR LF, so the loop leaves its last line unchecked.
  EXPECT_LE(out.size() - start, 76u);
}

}  // namespace
}  // namespace mime
