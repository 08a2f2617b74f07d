#pragma once
// The listing browser's query: the filters a user can set and the joins,
// conditions and order they put on a listing query.
//
//   auto query = search_listings(db, filters);
//   query.count(); query.limit(20).offset(40).find();

#include <cstdint>
#include <optional>
#include <string>

#include "database/query_builder.hpp"
#include "models/models.hpp"

namespace nd::models {

template <class T>
struct Bounds {
  T low;
  T high;
};

struct ListingFilters {
  std::string q;            // artist, title or label contains it, in any case
  std::string genre_style;  // a genre or style contains it, in any case
  std::optional<Bounds<std::int64_t>> years;
  std::optional<Bounds<double>> prices;
  std::string condition;  // the media condition equals it, in any case
  std::string seller;     // the seller's name contains it, in any case
  std::string sort;       // "year_asc", "year_desc", "price_asc", "price_desc"; else by score
};

// True when some filter is set.
bool filters_anything(const ListingFilters& filters);

// True when the search's statement neither filters nor joins, so that it
// matches every listing and its count is the number of listings. A year
// sort joins the record table, and the inner join drops a listing whose
// record row is gone (possible only with the foreign key bypassed) and
// fails with that table: its count is the statement's own.
bool searches_every_listing(const ListingFilters& filters);

// Listings with their record and seller, filtered and ordered. Text
// filters keep "%" and "_" in their LIKE meaning; an empty one is ignored.
// The record table is joined at most once, whatever needs it.
database::Query<Listing> search_listings(database::Session& s, const ListingFilters& filters);

}  // namespace nd::models
