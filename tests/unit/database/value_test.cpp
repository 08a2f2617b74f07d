/*
 * Covers both directions of value conversion between C++ and the server's text format. Timestamps
 * are parsed from server text, arguments are turned into parameter text, and result cells are
 * decoded into typed variables. NULL is a parameter without text on the way out and a
 * default-constructed Cell on the way in.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "database/value.hpp"

namespace nd::database {
namespace {

TEST(ServerTimes, ParseWithTheirZone) {
  struct Case {
    const char* text;
    const char* rfc3339;
  };
  // The offset is kept rather than converted to UTC, a missing zone counts as UTC, and a bare date
  // means midnight.
  const Case cases[] = {
      {"2024-07-01 09:30:15+00", "2024-07-01T09:30:15Z"},
      {"2024-07-01 09:30:15.5+02", "2024-07-01T09:30:15.5+02:00"},
      {"2024-07-01 09:30:15.123456-05:30", "2024-07-01T09:30:15.123456-05:30"},
      {"2024-07-01 09:30:15", "2024-07-01T09:30:15Z"},
      {"2024-07-01", "2024-07-01T00:00:00Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      // Past 2038 and before 1901 the day count times 86400 leaves int range.
      {"2100-03-01 12:00:00+00", "2100-03-01T12:00:00Z"},
      {"1850-06-15 08:00:00+00", "1850-06-15T08:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = parse_timestamp(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(rfc3339(*t), c.rfc3339) << c.text;
  }
  // Midnight UTC on the first day of year 1 is the zero Timestamp, so it is a valid result and not
  // a parse failure.
  EXPECT_TRUE(parse_timestamp("0001-01-01 00:00:00+00")->is_zero());
  // Years past what a calendar date holds are refused, not wrapped or overflowed.
  for (const char* bad : {"", "infinity", "2024-13-01", "2024-07-01 9:30", "2024-07-01 09:30:15+",
                          "275760-09-13 00:00:00+00", "2204757600-09-13 00:00:00+00"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
}

TEST(Params, TextFormsOfArguments) {
  EXPECT_EQ(to_param("a 'quoted' ? value")->text, "a 'quoted' ? value");
  // The largest unsigned value does not fit a signed 64-bit integer, so passing through one would
  // turn it into -1.
  EXPECT_EQ(to_param(std::uint64_t{18446744073709551615u})->text, "18446744073709551615");
  EXPECT_EQ(to_param(0.1)->text, "0.1");
  EXPECT_EQ(to_param(std::nan(""))->text, "NaN");
  EXPECT_EQ(to_param(false)->text, "false");
  // No text at all means NULL, which differs from an empty string.
  EXPECT_FALSE(to_param(nullptr)->text);
  EXPECT_FALSE(to_param(std::optional<std::int64_t>{})->text);
  EXPECT_EQ(to_param(std::optional<std::int64_t>{1999})->text, "1999");
  EXPECT_EQ(to_param(Timestamp::utc_date(2024, 7, 1))->text, "2024-07-01T00:00:00Z");
  EXPECT_EQ(to_param(std::vector<std::uint64_t>{3, 1, 2})->text, "{3,1,2}");
  // Array elements are quoted, with a backslash before each inner quote and backslash, so that
  // neither can end an element early.
  EXPECT_EQ(to_param(std::vector<std::string>{"a\"b", "c\\d"})->text, R"({"a\"b","c\\d"})");
  EXPECT_EQ(to_param(Bytes{0x01, 0xab})->text, "\\x01ab");
}

TEST(Cells, DecodeServerText) {
  // The first field says whether the cell is NULL.
  auto cell = [](const char* text) { return Cell{false, text, 0}; };
  double d = 0;
  ASSERT_TRUE(FieldCodec<double>::decode(cell("12.50"), d));
  EXPECT_EQ(d, 12.5);
  bool b = false;
  ASSERT_TRUE(FieldCodec<bool>::decode(cell("t"), b));
  EXPECT_TRUE(b);
  std::int64_t i = 0;
  // Digits followed by anything else are an error; the 12 is not accepted on its own.
  EXPECT_FALSE(FieldCodec<std::int64_t>::decode(cell("12x"), i));
  Bytes bytes;
  ASSERT_TRUE(FieldCodec<Bytes>::decode(cell("\\x01ab"), bytes));
  EXPECT_EQ(bytes, (Bytes{0x01, 0xab}));
  // Starting from a value shows that decoding NULL clears what was there, instead of leaving it
  // untouched.
  std::optional<std::string> opt = "x";
  ASSERT_TRUE(FieldCodec<std::optional<std::string>>::decode(Cell{}, opt));
  EXPECT_FALSE(opt);
  std::string s = "x";
  ASSERT_TRUE(FieldCodec<std::string>::decode(Cell{}, s));  // NULL reads as the zero value
  EXPECT_EQ(s, "");
}

}  // namespace
}  // namespace nd::database
