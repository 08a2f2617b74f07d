/*
 * Checks the text forms of durations, timestamps and wrapped errors. Durations and most timestamps
 * run against reference tables whose rows give the input and the expected text, while edge years
 * and error chains are spelled out here.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/duration_text.hpp"
#include "core/error.hpp"
#include "core/timestamp.hpp"
#include "support/vectors.hpp"

namespace nd {
namespace {

TEST(DurationText, MatchesReferenceTable) {
  for (const auto& row : test::load_vectors("durations.tsv")) {
    EXPECT_EQ(duration_text(std::chrono::nanoseconds(std::stoll(row[0]))), row[1]) << row[0];
  }
}

TEST(Timestamps, MatchReferenceTable) {
  for (const auto& row : test::load_vectors("times.tsv")) {
    Timestamp t;
    // The row marked this way has no nanosecond count to parse, so it uses a default-constructed
    // Timestamp and checks only the RFC 3339 form.
    if (row[0] != "zero time") {
      t = Timestamp::from_unix_nanos(std::stoll(row[0]), std::stoi(row[1]));
      // The zone abbreviation is the last word of the expected text; it is passed in separately
      // because the timestamp is built from an offset alone.
      std::string abbrev = row[2].substr(row[2].rfind(' ') + 1);
      EXPECT_EQ(rfc1123(t, abbrev), row[2]);
    }
    EXPECT_EQ('"' + rfc3339(t) + '"', row[3]) << row[0];
  }
}

TEST(Timestamps, DateIsMidnightUtc) {
  EXPECT_EQ(rfc3339(Timestamp::utc_date(2024, 7, 1)), "2024-07-01T00:00:00Z");
}

// Four-digit years are written by hand, the others by the formatter; both
// sides of that edge keep the same shape.
TEST(Timestamps, YearsAroundTheFourDigitEdge) {
  EXPECT_EQ(rfc3339(Timestamp::utc_date(9999, 12, 31)), "9999-12-31T00:00:00Z");
  EXPECT_EQ(rfc3339(Timestamp::utc_date(10000, 1, 1)), "10000-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339(Timestamp::utc_date(0, 1, 1)), "0000-01-01T00:00:00Z");
  // The minus sign counts towards the width of four, so -5 is padded to -005.
  EXPECT_EQ(rfc3339(Timestamp::utc_date(-5, 1, 1)), "-005-01-01T00:00:00Z");
}

TEST(Errors, WrapKeepsCauseAndKind) {
  Error inner("connection refused", ErrorKind::timeout);
  Error outer = Error::wrap("failed to make request", inner);
  EXPECT_EQ(outer.message(), "failed to make request: connection refused");
  // The wrapper was given no kind of its own, so it takes this one from the cause.
  EXPECT_TRUE(outer.is(ErrorKind::timeout));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.root().message(), "connection refused");
}

}  // namespace
}  // namespace nd
