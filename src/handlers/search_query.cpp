#include "handlers/search_query.hpp"

#include <limits>

#include "handlers/listing_joins.hpp"
#include "handlers/number_input.hpp"

namespace nd::handlers {
namespace {

constexpr std::string_view kTextCondition =
    "discogs_record.artist ILIKE ? OR discogs_record.title ILIKE ? OR discogs_record.label ILIKE ?";
constexpr std::string_view kGenreStyleCondition =
    "discogs_record.genres::text ILIKE ? OR discogs_record.styles::text ILIKE ?";
constexpr std::string_view kYearCondition = "discogs_record.year BETWEEN ? AND ?";
constexpr std::string_view kPriceCondition = "record_price BETWEEN ? AND ?";
// No wildcards are added: a case-insensitive equality test.
constexpr std::string_view kMediaConditionCondition = "media_condition ILIKE ?";
constexpr std::string_view kSellerCondition = "discogs_seller.name ILIKE ?";

struct SortOrder {
  std::string_view name;
  std::string_view order_by;
  bool needs_record;
};

constexpr SortOrder kSortOrders[] = {
    {"year_asc", "discogs_record.year ASC", true},
    {"year_desc", "discogs_record.year DESC", true},
    {"price_asc", "record_price ASC", false},
    {"price_desc", "record_price DESC", false},
};
constexpr SortOrder kScoreOrder = {"score_desc", "score DESC", false};

const SortOrder& sort_order(std::string_view name) {
  for (const SortOrder& s : kSortOrders) {
    if (s.name == name) return s;
  }
  return kScoreOrder;
}

std::string contains_pattern(std::string_view text) {
  std::string p = "%";
  p += text;
  p += '%';
  return p;
}

}  // namespace

std::int64_t parse_page_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    if (clamped) continue;
    const int digit = c - '0';
    // Accumulate towards the sign so that the minimum itself fits.
    if (negative ? value < (kMin + digit) / 10 : value > (kMax - digit) / 10) {
      value = negative ? kMin : kMax;
      clamped = true;
    } else {
      value = negative ? value * 10 - digit : value * 10 + digit;
    }
  }
  return value;
}

SearchParams parse_search_params(const http::Request& req) {
  SearchParams p;
  p.q = req.query("q");
  p.genre_style = req.query("genre_style");
  auto min_year = parseInteger(req.query("min_year"));
  auto max_year = parseInteger(req.query("max_year"));
  if (min_year && max_year) p.years = Bounds<std::int64_t>{*min_year, *max_year};
  auto min_price = parseReal(req.query("min_price"));
  auto max_price = parseReal(req.query("max_price"));
  if (min_price && max_price) p.prices = Bounds<double>{*min_price, *max_price};
  p.condition = req.query("condition");
  p.seller = req.query("seller");
  p.sort = req.query("sort");
  const std::string page = req.query("page");
  p.page = page.empty() ? 1 : parse_page_number(page);
  if (p.page <= 0) p.page = 1;
  return p;
}

void apply_search(database::Query<models::Listing>& query, const SearchParams& params) {
  bool record_joined = false;
  const auto join_record = [&] {
    if (!record_joined) query.join(kJoinRecordOfListing);
    record_joined = true;
  };

  if (!params.q.empty()) {
    const std::string pattern = contains_pattern(params.q);
    join_record();
    query.where(kTextCondition, pattern, pattern, pattern);
  }
  if (!params.genre_style.empty()) {
    const std::string pattern = contains_pattern(params.genre_style);
    join_record();
    query.where(kGenreStyleCondition, pattern, pattern);
  }
  if (params.years) {
    join_record();
    query.where(kYearCondition, params.years->low, params.years->high);
  }
  if (params.prices) query.where(kPriceCondition, params.prices->low, params.prices->high);
  if (!params.condition.empty()) query.where(kMediaConditionCondition, params.condition);
  if (!params.seller.empty()) {
    query.join(kJoinSellerOfListing);
    query.where(kSellerCondition, contains_pattern(params.seller));
  }

  const SortOrder& order = sort_order(params.sort);
  if (order.needs_record) join_record();
  query.order(order.order_by);
}

std::int64_t page_offset(std::int64_t page) {
  std::int64_t offset = 0;
  if (__builtin_mul_overflow(page - 1, kSearchPageSize, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

std::optional<std::int64_t> next_page(std::int64_t page, std::int64_t count) {
  std::int64_t shown = 0;
  // Past the 64-bit range no count can exceed what the pages hold.
  if (__builtin_mul_overflow(page, kSearchPageSize, &shown)) return std::nullopt;
  if (count > shown) return page + 1;
  return std::nullopt;
}

std::optional<std::int64_t> previous_page(std::int64_t page) {
  if (page > 1) return page - 1;
  return std::nullopt;
}

}  // namespace nd::handlers
