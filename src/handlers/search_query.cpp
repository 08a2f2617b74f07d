/*
 * Turns a request's query string into listing filters and a page number, and does the arithmetic
 * for paging through the results. The parsed page is at least 1, which page_offset and next_page
 * rely on. Unusable numbers are not reported as errors: a range is dropped and a page falls back
 * to 1, while overlong text is named so that the caller can refuse it.
 */
#include "handlers/search_query.hpp"

#include <limits>

#include "handlers/number_input.hpp"
#include "handlers/text_input.hpp"

namespace nd::handlers {

std::int64_t parse_page_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A lone sign ends here too.
  if (text.empty()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    // The digits after clamping change nothing, but the loop still checks them: a later stray
    // character makes the whole text 0.
    if (clamped) continue;
    // The limit is tested before multiplying, as signed overflow is undefined. After
    // 922337203685477580, a digit 7 still fits and gives the maximum, while 8 clamps.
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
  models::ListingFilters& f = p.filters;
  f.q = req.query("q");
  f.genre_style = req.query("genre_style");
  auto min_year = parse_integer(req.query("min_year"));
  auto max_year = parse_integer(req.query("max_year"));
  if (min_year && max_year) f.years = models::Bounds<std::int64_t>{*min_year, *max_year};
  auto min_price = parse_real(req.query("min_price"));
  auto max_price = parse_real(req.query("max_price"));
  if (min_price && max_price) f.prices = models::Bounds<double>{*min_price, *max_price};
  f.condition = req.query("condition");
  f.seller = req.query("seller");
  f.sort = req.query("sort");
  const std::string page = req.query("page");
  p.page = page.empty() ? 1 : parse_page_number(page);
  // Catches both unreadable text ("abc" parses to 0) and negative pages.
  if (p.page <= 0) p.page = 1;
  return p;
}

const SearchParams& search_params(const http::Request& req) {
  return req.derived<SearchParams>([&] { return parse_search_params(req); });
}

std::optional<std::string_view> overlong_text_filter(const models::ListingFilters& filters) {
  // Holds references, so no filter text is copied; the returned name views a string literal and
  // stays valid.
  const std::pair<std::string_view, const std::string&> texts[] = {
      {"q", filters.q}, {"genre_style", filters.genre_style}, {"condition", filters.condition}, {"seller", filters.seller}};
  for (const auto& [name, text] : texts) {
    if (term_too_long(text)) return name;
  }
  return std::nullopt;
}

std::int64_t page_offset(std::int64_t page) {
  std::int64_t offset = 0;
  // Page 3 starts at offset 40.
  if (__builtin_mul_overflow(page - 1, kSearchPageSize, &offset)) return std::numeric_limits<std::int64_t>::max();
  return offset;
}

std::optional<std::int64_t> next_page(std::int64_t page, std::int64_t count) {
  std::int64_t shown = 0;
  // Past the 64-bit range no count can exceed what the pages hold.
  if (__builtin_mul_overflow(page, kSearchPageSize, &shown)) return std::nullopt;
  // On page 2, a count of 40 gives no next page and 41 gives page 3. The product fitted, so page +
  // 1 cannot overflow.
  if (count > shown) return page + 1;
  return std::nullopt;
}

std::optional<std::int64_t> previous_page(std::int64_t page) {
  if (page > 1) return page - 1;
  return std::nullopt;
}

}  // namespace nd::handlers
