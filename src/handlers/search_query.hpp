#pragma once
// The listing search behind the browser: its parameters as read from the
// query string, the joins, conditions and order they put on a listing
// query, and the page arithmetic.
//
//   SearchParams p = parse_search_params(req);
//   auto query = db.model<Listing>();
//   apply_search(query, p);
//   query.count(); query.limit(kSearchPageSize).offset(page_offset(p.page)).find();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/query_builder.hpp"
#include "http/request.hpp"
#include "models/models.hpp"

namespace nd::handlers {

inline constexpr std::int64_t kSearchPageSize = 20;

template <class T>
struct Bounds {
  T low;
  T high;
};

struct SearchParams {
  std::string q;            // artist, title or label contains it, in any case
  std::string genre_style;  // a genre or style contains it, in any case
  std::optional<Bounds<std::int64_t>> years;  // only when both bounds are whole numbers
  std::optional<Bounds<double>> prices;       // only when both bounds are numbers
  std::string condition;  // the media condition equals it, in any case
  std::string seller;     // the seller's name contains it, in any case
  std::string sort;       // "year_asc", "year_desc", "price_asc", "price_desc"; else by score
  std::int64_t page = 1;  // at least 1
};

// Reads the first value of each parameter. Text filters are kept as typed
// ("%" and "_" keep their LIKE meaning); an empty value counts as absent.
SearchParams parse_search_params(const http::Request& req);

// Adds the filters' joins and conditions and the sort order to a listing
// query. The record table is joined at most once, whatever needs it.
void apply_search(database::Query<models::Listing>& query, const SearchParams& params);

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
