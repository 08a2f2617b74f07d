#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nd::json {
namespace {

// Numbers with a fraction or exponent must read to the nearest double
// (glibc's strtod rounds correctly, so it is the reference), whether the
// number ends the text or sits inside a document, or what the writer prints
// for them drifts on each round trip.
TEST(JsonReader, NumbersReadToTheNearestDouble) {
  const char* cases[] = {
      "7e301", "-7e301", "7.000000000000001e+301", "1.7976931348623157e308", "8.98846567431158e307",
      "2.2250738585072014e-308", "4.9e-324", "9.01222337203677e-309", "0.1", "1e23", "9007199254740993.0",
      "123456789012345678901234567890e-10", "3.141592653589793238462643383279", "1e-7", "-0.0",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    double nearest = std::strtod(text, nullptr);
    for (auto read : {parse_first(text), parse(text), parse_first(std::string(text) + " tail"),
                      parse(std::string("[1,") + text + "]")}) {
      ASSERT_TRUE(read) << read.error().message();
      const auto& v = read->is_array() ? read->as_array().back() : *read;
      ASSERT_TRUE(v.is_double());
      EXPECT_EQ(v.as_double(), nearest) << number_text(v.as_double());
      EXPECT_EQ(std::signbit(v.as_double()), std::signbit(nearest));
    }
    auto back = parse(number_text(nearest));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_number<double>(), nearest) << number_text(nearest);
  }
}

TEST(JsonReader, ErrorsAndLimitsStayBoostJsonsOwn) {
  EXPECT_EQ(parse("[1] x").error().message(), "extra data");
  EXPECT_EQ(parse("[1,").error().message(), "incomplete JSON");
  EXPECT_EQ(parse_first("[1,").error().message(), "incomplete JSON");
  EXPECT_EQ(parse(std::string(kMaxDepth + 1, '[')).error().message(), "too deep");
  EXPECT_TRUE(parse_first("-12 34"));
  EXPECT_EQ(parse_first("18446744073709551615")->as_uint64(), 18446744073709551615u);
}

}  // namespace
}  // namespace nd::json
