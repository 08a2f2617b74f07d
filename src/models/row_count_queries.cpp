/*
 * Reads the counters in row_counts with two fixed statements, each adding up a counter's rows. The
 * direct calls run the same statement and the same row reading that a batch uses.
 */
#include "models/row_count_queries.hpp"

#include <string>
#include <string_view>

#include "database/database.hpp"

namespace nd::models {

namespace {

// PostgreSQL sums a bigint column as numeric; the cast keeps the result a bigint, which is read as
// int64.
constexpr database::Sql kAllCounters{"SELECT counter, sum(n)::bigint FROM row_counts GROUP BY counter",
                                     database::Sql::Name{"kept_counts"}};
// Without matching rows the sum is NULL, which coalesce turns into 0.
constexpr database::Sql kListingCounter{"SELECT coalesce(sum(n), 0)::bigint FROM row_counts WHERE counter = 'listings'",
                                        database::Sql::Name{"kept_listing_count"}};

database::Statement statement_of(const database::Sql& sql) {
  return {std::string(sql.text), {}, true, std::string(sql.name.view())};
}

}  // namespace

Result<KeptCounts> kept_counts(database::Session& s) { return kept_counts_from(s.run(kept_counts_statement())); }

Result<std::int64_t> kept_listing_count(database::Session& s) {
  return database::count_from(s.run(kept_listing_count_statement()));
}

database::Statement kept_counts_statement() { return statement_of(kAllCounters); }

database::Statement kept_listing_count_statement() { return statement_of(kListingCounter); }

Result<KeptCounts> kept_counts_from(const Result<database::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  // Counters start at 0 and keep it when the reply has no row for them; unknown names are skipped.
  // Rows (records, 5) and (listings, 9) give 5, 9 and 0 unevaluated.
  KeptCounts c;
  for (std::size_t r = 0; r < rows->size(); ++r) {
    auto counter = rows->get<std::string>(r, 0);
    auto n = rows->get<std::int64_t>(r, 1);
    // One unreadable cell fails the whole read, so partly filled counts are not returned.
    if (!counter || !n) return fail("unexpected reply from row_counts");
    if (*counter == "records") c.records = *n;
    if (*counter == "listings") c.listings = *n;
    if (*counter == "unevaluated_listings") c.unevaluated_listings = *n;
  }
  return c;
}


}  // namespace nd::models
