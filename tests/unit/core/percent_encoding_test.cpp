// Percent-encoding and form text under the two rules the layers read them
// by: strict for the server's own query strings and bodies, lenient for
// what the marketplace sends back.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/percent_encoding.hpp"

namespace nd {
namespace {

// Feeds each input to both decoders: the strict one gives nothing for the whole text if one escape
// is malformed, the lenient one keeps just that escape as written.
TEST(PercentDecoding, MalformedEscapesAreRefusedOrKeptAsWritten) {
  struct Case {
    const char* in;
    bool plus_is_space;
    std::optional<std::string> strict;  // nothing: refused
    std::string kept;
  };
  // In "%zz%41" the lenient decoder keeps "%zz" and still turns "%41" into "A". The result of
  // "%00" is built with a length, since a literal would end at the NUL.
  const Case cases[] = {
      {"a%2Fb%2fc", false, "a/b/c", "a/b/c"},
      {"a+b", false, "a+b", "a+b"},
      {"a+b", true, "a b", "a b"},
      {"%", false, std::nullopt, "%"},
      {"a%2", true, std::nullopt, "a%2"},
      {"%zz%41", false, std::nullopt, "%zzA"},
      {"100%", false, std::nullopt, "100%"},
      {"%00", false, std::string(1, '\0'), std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.strict) << c.in;
    EXPECT_EQ(percent_decode_keeping_malformed(c.in, c.plus_is_space), c.kept) << c.in;
  }
}

TEST(PercentEncoding, DecodesBackToTheText) {
  // Holds all 256 byte values, so the round trip covers NUL, "%", "+" and bytes that are not valid
  // UTF-8.
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(percent_decode(percent_encode(all), false), all);
  EXPECT_EQ(percent_encode("a b+~"), "a%20b%2B~");
}

TEST(FormText, StrictSkipsWhatLenientKeeps) {
  // Strict drops the pairs with "%zz" and with the bare semicolon, not the whole form. Under both
  // rules the gap in "&&" yields no pair, "b" gets an empty value, "=v" keeps its empty name, and
  // the repeated "a" stays in order.
  const std::string_view text = "a=1&&b&c=x+y%21&bad=%zz&semi=1;2&a=2&=v";
  EXPECT_EQ(parse_form(text, FormDecoding::strict),
            (FormPairs{{"a", "1"}, {"b", ""}, {"c", "x y!"}, {"a", "2"}, {"", "v"}}));
  EXPECT_EQ(parse_form(text, FormDecoding::lenient), (FormPairs{{"a", "1"},
                                                                {"b", ""},
                                                                {"c", "x y!"},
                                                                {"bad", "%zz"},
                                                                {"semi", "1;2"},
                                                                {"a", "2"},
                                                                {"", "v"}}));
}

}  // namespace
}  // namespace nd
