#pragma once
// The exact counts the database keeps in row_counts (db/migrations/
// 001_row_counts.sql): a sum over a few slot rows, never a table scan. Only
// on a database that has the table (SchemaFeatures::row_counts).

#include <cstdint>

#include "core/error.hpp"
#include "database/session.hpp"

namespace nd::models {

struct KeptCounts {
  std::int64_t records = 0;
  std::int64_t listings = 0;
  std::int64_t unevaluated_listings = 0;
};

// All three counters in one statement.
Result<KeptCounts> kept_counts(database::Session& s);
// The number of listings.
Result<std::int64_t> kept_listing_count(database::Session& s);

}  // namespace nd::models
