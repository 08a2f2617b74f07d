// The count cache's bound and its keys: at most `capacity` counts, the
// least recently used going first; a count is found only under the
// statement and the version it was kept with.

#include <string>

#include <gtest/gtest.h>

#include "services/count_cache.hpp"

namespace nd::services {
namespace {

using models::DataVersion;

const DataVersion kV1{10, 0x1111};
const DataVersion kV2{11, 0x2222};

TEST(CountCache, HoldsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  CountCache counts(3);
  for (int i = 0; i < 3; ++i) counts.keep("s" + std::to_string(i), kV1, i);
  ASSERT_EQ(counts.find("s0", kV1), 0);  // s1 is now the least recently used
  for (int i = 3; i < 100; ++i) {
    counts.keep("s" + std::to_string(i), kV1, i);
    ASSERT_LE(counts.size(), 3u);
    ASSERT_EQ(counts.find("s0", kV1), 0) << "used at every step: kept";
  }
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts.find("s1", kV1), std::nullopt);
  EXPECT_EQ(counts.find("s98", kV1), 98);
  EXPECT_EQ(counts.find("s99", kV1), 99);

  counts.keep("s99", kV1, 7);  // the same key again: replaced, not added
  EXPECT_EQ(counts.find("s99", kV1), 7);
  EXPECT_EQ(counts.size(), 3u);

  CountCache none(0);
  none.keep("s", kV1, 1);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.find("s", kV1), std::nullopt);
}

TEST(CountCache, FindsACountOnlyUnderItsStatementAndVersion) {
  CountCache counts(8);
  counts.keep("s", kV1, 5);
  counts.keep("s", kV2, 6);
  EXPECT_EQ(counts.find("s", kV1), 5);
  EXPECT_EQ(counts.find("s", kV2), 6);
  // Same number of writes, other writes seen (a primary and a replica).
  EXPECT_EQ(counts.find("s", DataVersion{10, 0x3333}), std::nullopt);
  EXPECT_EQ(counts.find("s", DataVersion{12, 0x1111}), std::nullopt);
  EXPECT_EQ(counts.find("t", kV1), std::nullopt);
}

TEST(CountCache, KeysTellValuesAndNullsApart) {
  const auto key = [](std::vector<database::Param> params) {
    return count_key(database::Statement{"SELECT count(*) FROM t WHERE a = $1 AND b = $2", std::move(params)});
  };
  const std::string ab = key({{"a"}, {"b"}});
  EXPECT_EQ(ab, key({{"a"}, {"b"}}));
  EXPECT_NE(ab, key({{"ab"}, {""}}));
  EXPECT_NE(ab, key({{"a"}, {std::nullopt}}));
  EXPECT_NE(key({{""}, {"b"}}), key({{std::nullopt}, {"b"}}));
  EXPECT_NE(ab, count_key(database::Statement{"SELECT count(*) FROM t WHERE b = $1 AND a = $2", {{"a"}, {"b"}}}));
}

}  // namespace
}  // namespace nd::services
