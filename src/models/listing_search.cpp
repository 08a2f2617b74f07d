#include "models/listing_search.hpp"

#include "models/listing_joins.hpp"
#include "models/listing_queries.hpp"

namespace nd::models {
namespace {

constexpr std::string_view kTextCondition =
    "discogs_record.artist ILIKE ? OR discogs_record.title ILIKE ? OR discogs_record.label ILIKE ?";
// The cast makes the pattern run over the whole list as one text, not element by element.
constexpr std::string_view kGenreStyleCondition =
    "discogs_record.genres::text ILIKE ? OR discogs_record.styles::text ILIKE ?";
// Both ends are included: 1970 to 1979 keeps 1970 and 1979. A NULL year never matches.
constexpr std::string_view kYearCondition = "discogs_record.year BETWEEN ? AND ?";
constexpr std::string_view kPriceCondition = "record_price BETWEEN ? AND ?";
// No wildcards are added: a case-insensitive equality test.
constexpr std::string_view kMediaConditionCondition = "media_condition ILIKE ?";
constexpr std::string_view kSellerCondition = "discogs_seller.name ILIKE ?";

// unindexed_order_by is the same order written so that no index serves it
// ("+ 0" changes no value, NULL included): the planner then gathers the
// matches first and sorts them, instead of walking the sort index.
struct SortOrder {
  std::string_view name;
  std::string_view order_by;
  std::string_view unindexed_order_by;
  bool needs_record;
};

constexpr SortOrder kSortOrders[] = {
    {"year_asc", "discogs_record.year ASC", "discogs_record.year + 0 ASC", true},
    {"year_desc", "discogs_record.year DESC", "discogs_record.year + 0 DESC", true},
    {"price_asc", "record_price ASC", "record_price + 0 ASC", false},
    {"price_desc", "record_price DESC", "record_price + 0 DESC", false},
};
constexpr SortOrder kScoreOrder = {"score_desc", "score DESC", "score + 0 DESC", false};

// A filtered search with at most this many matches gathers them and sorts
// them, at a cost that follows the matches; one with more walks the sort
// index (or whatever the planner picks), which finds a page within about
// page end x listings / matches rows when the matches spread over the order.
constexpr std::int64_t kGatheredMatches = 1000;

const SortOrder& sort_order(std::string_view name) {
  for (const SortOrder& s : kSortOrders) {
    if (s.name == name) return s;
  }
  return kScoreOrder;
}

// "blue" becomes "%blue%". An empty text would give "%%", which matches every non-NULL value, so
// callers test for empty first.
std::string contains_pattern(std::string_view text) {
  std::string p = "%";
  p += text;
  p += '%';
  return p;
}

}  // namespace

bool filters_anything(const ListingFilters& f) {
  return !f.q.empty() || !f.genre_style.empty() || f.years || f.prices || !f.condition.empty() || !f.seller.empty();
}

bool searches_every_listing(const ListingFilters& f) {
  return !filters_anything(f) && !sort_order(f.sort).needs_record;
}

namespace {

database::Query<Listing> filtered_listings(database::Session& s, const ListingFilters& filters, bool sort_index) {
  auto query = with_record_and_seller(s).named("search_listings");
  bool record_joined = false;
  const auto join_record = [&] {
    if (!record_joined) query.join(kJoinRecordOfListing);
    record_joined = true;
  };

  if (!filters.q.empty()) {
    const std::string pattern = contains_pattern(filters.q);
    join_record();
    query.where(kTextCondition, pattern, pattern, pattern);
  }
  if (!filters.genre_style.empty()) {
    const std::string pattern = contains_pattern(filters.genre_style);
    join_record();
    query.where(kGenreStyleCondition, pattern, pattern);
  }
  if (filters.years) {
    join_record();
    query.where(kYearCondition, filters.years->low, filters.years->high);
  }
  if (filters.prices) query.where(kPriceCondition, filters.prices->low, filters.prices->high);
  if (!filters.condition.empty()) query.where(kMediaConditionCondition, filters.condition);
  if (!filters.seller.empty()) {
    query.join(kJoinSellerOfListing);
    query.where(kSellerCondition, contains_pattern(filters.seller));
  }

  // The best plan depends on the values (a two-letter term wants a scan, a
  // rare one the trigram indexes): plan each search with its own values.
  if (filters_anything(filters)) query.plan_per_call();

  const SortOrder& order = sort_order(filters.sort);
  if (order.needs_record) join_record();
  query.order(sort_index ? order.order_by : order.unindexed_order_by);
  return query;
}

}  // namespace

database::Query<Listing> search_listings(database::Session& s, const ListingFilters& filters) {
  return filtered_listings(s, filters, true);
}

SearchPage::SearchPage(database::Session& s, const ListingFilters& filters, std::int64_t limit, std::int64_t offset)
    : session_(&s), filters_(filters), limit_(limit), offset_(offset) {}

std::optional<Result<database::Statement>> SearchPage::statement(std::int64_t matches) const {
  if (!needs_count()) return page_query(true).find_statement();
  if (offset_ >= matches) return std::nullopt;
  return page_query(matches > kGatheredMatches).find_statement();
}

bool SearchPage::needs_count() const { return filters_anything(filters_); }

Result<std::vector<Listing>> SearchPage::from(Result<database::Rows> rows) {
  return page_query(true).find_from(std::move(rows));
}

database::Query<Listing> SearchPage::page_query(bool sort_index) const {
  auto query = filtered_listings(*session_, filters_, sort_index);
  query.limit(limit_).offset(offset_);
  return query;
}

}  // namespace nd::models
