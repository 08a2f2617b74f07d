/*
 * Checks the paging arithmetic for 20 rows a page, including page numbers near the 64-bit limit.
 */
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "handlers/search_query.hpp"

namespace nd::handlers {
namespace {

TEST(SearchQuery, PageArithmeticNeverOverflows) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(page_offset(1), 0);
  EXPECT_EQ(page_offset(3), 40);
  // This is the last page whose offset fits; one page further would pass the maximum, so the
  // offset is held there.
  EXPECT_EQ(page_offset(max / 20 + 1), max / 20 * 20);
  EXPECT_EQ(page_offset(max / 20 + 2), max);
  EXPECT_EQ(page_offset(max), max);
  EXPECT_EQ(next_page(max, max), std::nullopt);
  // Two pages cover 40 rows, so the 41st needs a third.
  EXPECT_EQ(next_page(2, 41), 3);
  EXPECT_EQ(next_page(2, 40), std::nullopt);
  EXPECT_EQ(parse_page_number("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_page_number("9223372036854775808"), max);
  // Text that is not a plain number gives 0, while numbers out of range are held at the limit.
  EXPECT_EQ(parse_page_number(" 2"), 0);
  EXPECT_EQ(parse_page_number("-"), 0);
}

}  // namespace
}  // namespace nd::handlers
