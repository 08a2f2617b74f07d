#pragma once
// One page of the listing browser with the number of listings that match.
// The count picks how the page is fetched (models::SearchPage), so it is
// read first, taken from the kept count where the statement matches every
// listing; a page that needs no count goes beside it. On a database with a
// data version it is reused from the CountCache while the version the
// page's snapshot saw is the one it was counted under, and a count read
// now is paired with a page only when both belong to one version.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "database/session.hpp"
#include "models/data_version_queries.hpp"
#include "models/listing_search.hpp"
#include "models/schema_queries.hpp"
#include "services/count_cache.hpp"

namespace nd::services {

struct SearchResults {
  Result<std::int64_t> count;
  // Read only when the count was; none when either failed.
  std::optional<std::vector<models::Listing>> listings;
  // The data version the count and the page's listing rows both belong to,
  // when the reads could tell (a key for replies kept while it holds). Read
  // only where the cache is used: not for the kept count, nor without the
  // data version or with the cache off.
  std::optional<models::DataVersion> version;
  // A data version no newer than any row of the count and the page (read
  // with them or before them), for tagging the reply; set wherever the
  // database has the data version and the reads could tell.
  std::optional<models::DataVersion> reply_version;
};

// `counts` may be null (nothing reused); it is used only where the schema
// has the data version. Without it, or null, or of capacity 0, the count
// and then the page, with no version read beyond the reply's tag.
SearchResults read_search_results(database::Session& s, const models::SchemaFeatures& schema, CountCache* counts,
                                  const models::ListingFilters& filters, std::int64_t limit, std::int64_t offset);

}  // namespace nd::services
