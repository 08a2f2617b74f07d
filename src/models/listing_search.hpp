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

// One page of search_listings (LIMIT limit OFFSET offset) once its count
// is known: the same rows in the same order, with a plan chosen by that
// count instead of the planner's guess of how rare the matches are.
// Walking the sort index until a page of matches turns up costs the whole
// catalogue when they are rare (or none, or bunched at the far end of the
// order); gathering every match to sort them costs the whole catalogue
// when they are common. A filtered search with few matches gathers them,
// one with many takes the plain statement, and a page past the last match
// needs no statement at all.
//
//   SearchPage page(db, filters, 20, 40);
//   if (auto st = page.statement(count)) listings = page.from(db.run(**st));
//   else listings = {};
class SearchPage {
 public:
  SearchPage(database::Session& s, const ListingFilters& filters, std::int64_t limit, std::int64_t offset);

  // The page's statement for a search with this many matches; none when
  // the page lies past the last match (its rows are none).
  std::optional<Result<database::Statement>> statement(std::int64_t matches) const;
  // False when the statement is the same whatever the count (an unfiltered
  // search walks the sort index), so that it may go beside the count.
  bool needs_count() const;
  // The page from the statement's rows, with records and sellers.
  Result<std::vector<Listing>> from(Result<database::Rows> rows);

 private:
  database::Query<Listing> page_query(bool sort_index) const;

  database::Session* session_;
  ListingFilters filters_;
  std::int64_t limit_;
  std::int64_t offset_;
};

}  // namespace nd::models
