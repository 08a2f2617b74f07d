#include "services/search_results.hpp"

#include <string>
#include <utility>

#include "database/statement_group.hpp"
#include "models/row_count_queries.hpp"

namespace nd::services {
namespace {

using Listings = std::vector<models::Listing>;
using ListingQuery = database::Query<models::Listing>;
using Statements = std::vector<Result<database::Statement>>;

// Reads of the count and then the page that failed to show one version, and
// are tried again before the count and the plain page go in one batch.
constexpr int kCountThenPageAttempts = 2;

// The page's listings when the count was read and the page too.
std::optional<Listings> page_of(models::SearchPage& page, const Result<std::int64_t>& count,
                                Result<database::Rows> rows) {
  if (!count) return std::nullopt;
  auto listings = page.from(std::move(rows));
  if (!listings) return std::nullopt;
  return std::move(*listings);
}

// The count and its page in one batch: `version, count, page, version`
// (`page` the plain statement, which needs no count); a count read within
// one version is kept under it.
SearchResults count_and_page(database::Session& s, CountCache& counts, const std::string& key,
                             Result<database::Statement> counting, Result<database::Statement> paging,
                             models::SearchPage& page) {
  auto got = models::batch_at_one_version(s, {std::move(counting), std::move(paging)});
  SearchResults out{database::count_from(got.rows[0]), std::nullopt, got.version, got.version};
  if (got.version) {
    counts.saw(*got.version);
    if (out.count) counts.keep(key, *got.version, *out.count);
  }
  out.listings = page_of(page, out.count, std::move(got.rows[1]));
  return out;
}

// No count kept for the version last seen, and the page's statement depends
// on the count: `version, count, version`, then `version, page, version`
// with the page the count picked. The pair is the reply when all four reads
// show one version (the page's rows belong to the count's snapshot); a page
// past the last match needs no statement and belongs to the count's
// snapshot as it is. Reads that disagree (a write came in between) are
// tried again, then the count and the plain page go in one batch.
SearchResults count_then_page(database::Session& s, CountCache& counts, const std::string& key,
                              const Result<database::Statement>& counting, models::SearchPage& page,
                              const Result<database::Statement>& plain) {
  for (int attempt = 0; attempt < kCountThenPageAttempts; ++attempt) {
    auto counted = models::batch_at_one_version(s, {counting});
    auto count = database::count_from(counted.rows[0]);
    if (!count) return {std::move(count), std::nullopt, std::nullopt, std::nullopt};
    if (counted.version) {
      counts.saw(*counted.version);
      counts.keep(key, *counted.version, *count);
    }
    auto paging = page.statement(*count);
    if (!paging) return {*count, Listings{}, counted.version, counted.version};
    if (!counted.version) continue;
    auto paged = models::batch_at_one_version(s, {std::move(*paging)});
    if (paged.version) counts.saw(*paged.version);
    if (paged.version == counted.version) {
      return {*count, page_of(page, count, std::move(paged.rows[0])), counted.version, counted.version};
    }
  }
  return count_and_page(s, counts, key, counting, plain, page);
}

// The version last seen had a count for this statement: the page it picks
// goes alone between two version reads (a page past the last match needs
// only the one read), and when they show that version still, the kept
// count is the page's snapshot's. Otherwise (a write came in, or the page
// failed) the count is read again as on a miss.
SearchResults page_with_kept_count(database::Session& s, CountCache& counts, const std::string& key,
                                   const models::DataVersion& kept_under, std::int64_t kept,
                                   const Result<database::Statement>& counting, models::SearchPage& page,
                                   const Result<database::Statement>& plain) {
  auto paging = page.statement(kept);
  std::optional<models::DataVersion> seen;
  if (!paging) {
    seen = models::batch_after_version(s, {}).version;
    if (seen == kept_under) {
      counts.count_hit();
      return {kept, Listings{}, seen, seen};
    }
  } else {
    auto got = models::batch_at_one_version(s, {std::move(*paging)});
    seen = got.version;
    if (seen == kept_under && got.rows[0]) {
      counts.count_hit();
      return {kept, page_of(page, kept, std::move(got.rows[0])), seen, seen};
    }
  }
  counts.count_miss();
  if (seen) counts.saw(*seen);
  return count_then_page(s, counts, key, counting, page, plain);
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
  Result<database::Statement> plain = query.find_statement();
  models::SearchPage page(s, filters, limit, offset);
  if (!counting) return {std::unexpected(counting.error()), std::nullopt, std::nullopt, std::nullopt};

  // Without a data version (or with the cache off, or for the kept count,
  // which costs less than the two version reads) the count and then the
  // page it picks, as without the cache; behind one read of the version
  // (the reply's tag needs no more) where the database has it. A page that
  // needs no count goes in the count's batch.
  if (!schema.data_version || kept_count || !counts || counts->capacity() == 0) {
    const auto batch = [&](Statements statements) {
      return schema.data_version ? models::batch_after_version(s, std::move(statements))
                                 : models::VersionedRows{database::batch_built(s, std::move(statements)), std::nullopt};
    };
    if (!page.needs_count()) {
      auto got = batch({std::move(counting), std::move(plain)});
      SearchResults out{database::count_from(got.rows[0]), std::nullopt, std::nullopt, got.version};
      out.listings = page_of(page, out.count, std::move(got.rows[1]));
      return out;
    }
    // The page's batch may go to another server: the reply's tag is a
    // version read before both, or none.
    auto got = batch({std::move(counting)});
    SearchResults out{database::count_from(got.rows[0]), std::nullopt, std::nullopt, got.version};
    if (!out.count) return out;
    auto paging = page.statement(*out.count);
    if (!paging) {
      out.listings.emplace();
      return out;
    }
    auto paged = batch({std::move(*paging)});
    if (paged.version != got.version) out.reply_version.reset();
    out.listings = page_of(page, out.count, std::move(paged.rows[0]));
    return out;
  }
  std::string key = count_key(*counting);
  if (auto seen = counts->last_seen()) {
    if (auto kept = counts->find(key, *seen)) {
      return page_with_kept_count(s, *counts, key, *seen, *kept, counting, page, plain);
    }
  }
  counts->count_miss();
  if (!page.needs_count()) return count_and_page(s, *counts, key, std::move(counting), std::move(plain), page);
  return count_then_page(s, *counts, key, counting, page, plain);
}

}  // namespace nd::services
