/*
 * Pins down case folding, comparison and trimming that work on single bytes, so UTF-8 text outside
 * ASCII passes through unchanged.
 */
#include <gtest/gtest.h>

#include "core/ascii.hpp"

namespace nd::ascii {
namespace {

TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals("Content-Type", "Content-Typ"));
  // '@' and '`' sit next to the letter ranges; bytes above 0x7f never fold.
  EXPECT_FALSE(iequals("@", "`"));
  // The second bytes, 0x89 and 0xA9, differ by 0x20, just as 'A' and 'a' do, so folding by that
  // bit alone would wrongly match them.
  EXPECT_FALSE(iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(to_lower("HMAC-SHA1 \xC3\x89"), "hmac-sha1 \xC3\x89");
  EXPECT_EQ(to_upper("post"), "POST");
}

TEST(Ascii, TrimsTheGivenCharacters) {
  struct Case {
    std::string_view in, chars, start, end, both;
  };
  // kBlanks leaves line breaks in place, while kWhiteSpace strips them too.
  const Case cases[] = {
      {" \ta b\t ", kBlanks, "a b\t ", " \ta b", "a b"},
      {" \t ", kBlanks, "", "", ""},
      {"", kBlanks, "", "", ""},
      {"\r\nx\n", kBlanks, "\r\nx\n", "\r\nx\n", "\r\nx\n"},
      {"\v\r\nx \f", kWhiteSpace, "x \f", "\v\r\nx", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_start(c.in, c.chars), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in, c.chars), c.end) << c.in;
    EXPECT_EQ(trim(c.in, c.chars), c.both) << c.in;
  }
}

}  // namespace
}  // namespace nd::ascii
