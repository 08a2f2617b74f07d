#pragma once
// The listing search's parameters as read from the query string, and the
// page arithmetic (the query itself is models::search_listings).
//
//   const SearchParams& p = search_params(req);
//   auto query = models::search_listings(db, p.filters);
//   query.count(); query.limit(kSearchPageSize).offset(page_offset(p.page)).find();

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.hpp"
#include "models/listing_search.hpp"

namespace nd::handlers {

inline constexpr std::int64_t kSearchPageSize = 20;

struct SearchParams {
  models::ListingFilters filters;  // years and prices only when both bounds are numbers
  std::int64_t page = 1;           // at least 1
};

// Reads the first value of each parameter. Text filters are kept as typed
// ("%" and "_" keep their LIKE meaning); an empty value counts as absent.
SearchParams parse_search_params(const http::Request& req);
// The same, parsed once per request and kept with it: the route's cost
// rule and the handler share one parse.
const SearchParams& search_params(const http::Request& req);

// The name of the first text filter longer than kMaxTermCharacters ("q",
// "genre_style", "condition", "seller"); none when all are within it.
std::optional<std::string_view> overlong_text_filter(const models::ListingFilters& filters);

// OFFSET of a page (page >= 1); saturates at the 64-bit limit instead of
// overflowing, which leaves such pages empty.
std::int64_t page_offset(std::int64_t page);
// page + 1 when count holds more than page full pages, else none.
std::optional<std::int64_t> next_page(std::int64_t page, std::int64_t count);
// page - 1 from the second page on, else none.
std::optional<std::int64_t> previous_page(std::int64_t page);

// "[+-]digits" as a signed 64-bit number, out-of-range values clamped to the
// nearest limit; 0 for any other text.
std::int64_t parse_page_number(std::string_view text);

}  // namespace nd::handlers
