#include "models/row_count_queries.hpp"

#include <string>

#include "database/database.hpp"

namespace nd::models {

Result<KeptCounts> kept_counts(database::Session& s) {
  auto rows = s.raw("SELECT counter, sum(n)::bigint FROM row_counts GROUP BY counter");
  if (!rows) return std::unexpected(rows.error());
  KeptCounts c;
  for (std::size_t r = 0; r < rows->size(); ++r) {
    auto counter = rows->get<std::string>(r, 0);
    auto n = rows->get<std::int64_t>(r, 1);
    if (!counter || !n) return fail("unexpected reply from row_counts");
    if (*counter == "records") c.records = *n;
    if (*counter == "listings") c.listings = *n;
    if (*counter == "unevaluated_listings") c.unevaluated_listings = *n;
  }
  return c;
}

Result<std::int64_t> kept_listing_count(database::Session& s) {
  auto rows = s.raw("SELECT coalesce(sum(n), 0)::bigint FROM row_counts WHERE counter = 'listings'");
  if (!rows) return std::unexpected(rows.error());
  return rows->get<std::int64_t>(0, 0);
}

}  // namespace nd::models
