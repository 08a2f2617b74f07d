#include <string>

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace nd::unicode {
namespace {

TEST(SimpleLower, AcrossScripts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Rock & ROLL 123", "rock & roll 123"},
      {"ÀÉÎÕÜ ÇÑ Þ", "àéîõü çñ þ"},
      {"STRAẞE ß", "straße ß"},                     // capital sharp s (Latin Extended Additional)
      {"ĀĂĄ ŁŃ Ÿ Ž", "āăą łń ÿ ž"},                 // Latin Extended-A, ÿ from Latin-1's Ÿ
      {"Ɓ Ǆ ǅ Ǳ Ș Ț", "ɓ ǆ ǆ ǳ ș ț"},               // Latin Extended-B, titlecase digraph
      {"İ I", "i i"},                              // no Turkish rule: one code point each
      {"ΣΟΦΊΑ ΆΩ", "σοφία άω"},                    // no final-sigma rule
      {"ДЖАЗ Ёж Ѐ Ґ", "джаз ёж ѐ ґ"},              // Cyrillic incl. its supplement
      {"ԱՐԱՄ Ⴀ Ꭰ", "արամ ⴀ ꭰ"},                    // Armenian, Georgian, Cherokee
      {"ＡＢＣ 𐐀", "ａｂｃ 𐐨"},                      // full width, Deseret (four bytes)
      {"Ⅻ Ⓐ", "ⅻ ⓐ"},                              // number forms, circled letters
      {"日本 €", "日本 €"},                          // no case
      {"K Å", "k å"},                              // Kelvin and Ångström signs
  };
  for (const Case& c : cases) EXPECT_EQ(simple_lower(c.in), c.out) << c.in;
}

TEST(SimpleLower, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(simple_lower("A\xff" "B"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(simple_lower("\xC3"), "\xEF\xBF\xBD");              // truncated
  EXPECT_EQ(simple_lower("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two bad bytes
  EXPECT_EQ(simple_lower("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(Decode, WidthsAndCodePoints) {
  EXPECT_EQ(decode_utf8("a").code_point, U'a');
  EXPECT_EQ(decode_utf8("\u00e9x").width, 2u);
  EXPECT_EQ(decode_utf8("\u20ac").code_point, U'\u20ac');
  EXPECT_EQ(decode_utf8("\U0001F600").width, 4u);
  EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80").code_point, kReplacement);  // past U+10FFFF
  EXPECT_EQ(decode_utf8("").width, 0u);
}

TEST(IsSpace, UnicodeWhiteSpace) {
  for (char32_t cp : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2000', U'\u200a',
                      U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(is_space(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'\0'}) EXPECT_FALSE(is_space(cp)) << static_cast<unsigned>(cp);
}

}  // namespace
}  // namespace nd::unicode
