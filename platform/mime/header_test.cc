/*
 * Fixes the output of EncodeHeaderValue() and FoldHeader() to the byte with tables of named cases.
 * The helpers repeat() and word() build the long inputs and the expected encoded words, so the
 * lengths that decide a split can be read from the counts.
 */
#include "platform/mime/header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mime {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string word(std::string_view payload) {
  return "=?UTF-8?q?" + std::string(payload) + "?=";
}

// A single byte that is not plain switches the whole value to encoding, which is why the address
// after "José" is escaped as well.
TEST(EncodeHeaderValueTest, EncodesOnlyWhatIsNotPlain) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii kept", "Sales <sales@example.com>",
       "Sales <sales@example.com>"},
      {"tab and specials kept", "a\tb =?_ \"q\"", "a\tb =?_ \"q\""},
      {"empty kept", "", ""},
      {"non-ascii", "Jos\xc3\xa9 <j@example.com>",
       word("Jos=C3=A9_=3Cj=40example=2Ecom=3E")},
      {"q specials escaped", "=?_\xc3\xa9", word("=3D=3F=5F=C3=A9")},
      {"safe punctuation literal", "!*+-/\xc3\xa9", word("!*+-/=C3=A9")},
      {"line break encoded", "a@b\r\nBcc: c@d",
       word("a=40b=0D=0ABcc=3A_c=40d")},
      {"invalid byte alone", "a\xff", word("a=FF")},
      // 63 characters fit between "=?UTF-8?q?" and "?=": ten 6-character
      // escapes of a two-byte character, or five 12-character emoji.
      {"two-byte characters split at 75", repeat("\xc3\xa9", 25),
       word(repeat("=C3=A9", 10)) + " " + word(repeat("=C3=A9", 10)) + " " +
           word(repeat("=C3=A9", 5))},
      {"four-byte characters kept whole", repeat("\xf0\x9f\x98\x80", 6),
       word(repeat("=F0=9F=98=80", 5)) + " " + word("=F0=9F=98=80")},
      {"character moved whole to the next word", repeat("a", 62) + "\xc3\xa9",
       word(repeat("a", 62)) + " " + word("=C3=A9")},
      {"exactly 63 fit", repeat("a", 57) + "\xc3\xa9",
       word(repeat("a", 57) + "=C3=A9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = EncodeHeaderValue(c.in);
    EXPECT_EQ(out, c.out);
    std::size_t start = 0;
    // Takes the output apart at its blanks and checks each piece against the limit of 75. This
    // works for encoded words because a blank inside one is written as "_".
    for (std::size_t end; start < out.size(); start = end + 1) {
      end = out.find(' ', start);
      if (end == std::string::npos) end = out.size();
      EXPECT_LE(end - start, 75u);
    }
  }
}

// The limit applies to the line without its CR LF, and a blank moved to the next line counts
// there. In the repeated case the first line is 9 + 12 * 5 + 4 = 73 characters, and the second 1 +
// 14 * 5 + 4 = 75.
TEST(FoldHeaderTest, BreaksAtTheLastBlankWithin76) {
  // "Subject: " is 9 characters, so a value of 67 fills the line to 76.
  const std::string w66 = repeat("w", 66), w67 = repeat("w", 67),
                    w80 = repeat("w", 80);
  struct Case {
    const char* name;
    std::string value;
    std::string out;
  };
  // In the run of three blanks after w66, the blanks sit at offsets 75, 76 and 77. Only the one at
  // 77 is followed by a non-blank, so the first line keeps two trailing blanks and is 77 long.
  const Case cases[] = {
      {"short kept", "Message from example.com",
       "Subject: Message from example.com"},
      {"exactly 76 kept", w67, "Subject: " + w67},
      {"no blank not broken", w80, "Subject: " + w80},
      {"break at last fitting blank", "a b " + w66, "Subject: a b\r\n " + w66},
      {"blank as the 77th character", w67 + " x", "Subject: " + w67 + "\r\n x"},
      {"first blank beyond 76", w80 + " x y", "Subject: " + w80 + "\r\n x y"},
      {"breaks repeatedly", repeat("word ", 30) + "end",
       "Subject: " + repeat("word ", 12) + "word\r\n " + repeat("word ", 14) +
           "word\r\n word word end"},
      {"no break inside a run of blanks", w66 + "   x" + std::string(10, 'y'),
       "Subject: " + w66 + "  \r\n x" + std::string(10, 'y')},
      {"trailing blanks not a break point", w80 + "   ",
       "Subject: " + w80 + "   "},
      {"encoded words fold between words",
       word(repeat("=C3=A9", 10)) + " " + word("=C3=A9"),
       "Subject: " + word(repeat("=C3=A9", 10)) + "\r\n " + word("=C3=A9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is the same for all rows because its length is part of the arithmetic.
    EXPECT_EQ(FoldHeader("Subject", c.value), c.out);
  }
}

}  // namespace
}  // namespace mime
