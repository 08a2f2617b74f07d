#pragma once
// The exact counts the database keeps in row_counts (db/migrations/
// 001_row_counts.sql): a sum over a few slot rows, never a table scan. Only
// on a database that has the table (SchemaFeatures::row_counts).

#include <cstdint>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/session.hpp"
#include "database/statement.hpp"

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

// The same reads in two halves, for sending with other statements in one
// Session::batch: the statement, then the reading of its rows.
database::Statement kept_counts_statement();
Result<KeptCounts> kept_counts_from(const Result<database::Rows>& rows);
// (read its rows with database::count_from)
database::Statement kept_listing_count_statement();

}  // namespace nd::models
