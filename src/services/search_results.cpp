#include "services/search_results.hpp"

#include <string>
#include <utility>

#include "database/statement_group.hpp"
#include "models/row_count_queries.hpp"

namespace nd::services {
namespace {

using Listings = std::vector<models::Listing>;
using ListingQuery = database::Query<models::Listing>;

// The page's listings when the count was read and the page too.
std::optional<Listings> page_of(ListingQuery& query, const Result<std::int64_t>& count,
                                Result<database::Rows> rows) {
  if (!count) return std::nullopt;
  auto page = query.find_from(std::move(rows));
  if (!page) return std::nullopt;
  return std::move(*page);
}

// The versioned batch `version, count, page, version`; a count read within
// one version is kept under it.
SearchResults count_and_page(database::Session& s, CountCache& counts, const std::string& key,
                             Result<database::Statement> counting, ListingQuery& query) {
  auto got = models::batch_at_one_version(s, {std::move(counting), query.find_statement()});
  SearchResults out{database::count_from(got.rows[0]), std::nullopt, got.version, got.version};
  if (got.version) {
    counts.saw(*got.version);
    if (out.count) counts.keep(key, *got.version, *out.count);
  }
  out.listings = page_of(query, out.count, std::move(got.rows[1]));
  return out;
}

// The version last seen had a count for this statement: the page goes alone
// between two version reads, and when they show that version still, the
// kept count is the page's snapshot's. Otherwise (a write came in, or the
// page failed) the count is read now, in a second batch, as it would have
// been beside the page.
SearchResults page_with_kept_count(database::Session& s, CountCache& counts, const std::string& key,
                                   const models::DataVersion& kept_under, std::int64_t kept,
                                   Result<database::Statement> counting, ListingQuery& query) {
  auto got = models::batch_at_one_version(s, {query.find_statement()});
  if (got.version == kept_under && got.rows[0]) {
    counts.count_hit();
    return {kept, page_of(query, kept, std::move(got.rows[0])), got.version, got.version};
  }
  counts.count_miss();
  if (got.version) counts.saw(*got.version);
  auto counted = models::batch_at_one_version(s, {std::move(counting)});
  SearchResults out{database::count_from(counted.rows[0]), std::nullopt, std::nullopt, std::nullopt};
  if (counted.version) {
    counts.saw(*counted.version);
    if (out.count) counts.keep(key, *counted.version, *out.count);
    if (counted.version == got.version) out.version = out.reply_version = got.version;
  }
  out.listings = page_of(query, out.count, std::move(got.rows[0]));
  return out;
}

}  // namespace

SearchResults read_search_results(database::Session& s, const models::SchemaFeatures& schema, CountCache* counts,
                                  const models::ListingFilters& filters, std::int64_t limit, std::int64_t offset) {
  auto query = models::search_listings(s, filters);
  // A statement that matches every listing is counted by the kept count
  // when the database has one (one small read: nothing to reuse), else by
  // its own count statement.
  const bool kept_count = schema.row_counts && models::searches_every_listing(filters);
  Result<database::Statement> counting =
      kept_count ? Result<database::Statement>(models::kept_listing_count_statement()) : query.count_statement();
  query.limit(limit).offset(offset);

  // Without a data version (or with the cache off, or for the kept count,
  // which costs less than the two version reads) the count and the page
  // alone, as without the cache; behind one read of the version (the
  // reply's tag needs no more) where the database has it.
  if (!schema.data_version || kept_count || !counting || !counts || counts->capacity() == 0) {
    std::vector<Result<database::Statement>> statements{std::move(counting), query.find_statement()};
    auto got = schema.data_version ? models::batch_after_version(s, std::move(statements))
                                   : models::VersionedRows{database::batch_built(s, std::move(statements)), std::nullopt};
    SearchResults out{database::count_from(got.rows[0]), std::nullopt, std::nullopt, got.version};
    out.listings = page_of(query, out.count, std::move(got.rows[1]));
    return out;
  }
  std::string key = count_key(*counting);
  if (auto seen = counts->last_seen()) {
    if (auto kept = counts->find(key, *seen)) {
      return page_with_kept_count(s, *counts, key, *seen, *kept, std::move(counting), query);
    }
  }
  counts->count_miss();
  return count_and_page(s, *counts, key, std::move(counting), query);
}

}  // namespace nd::services
