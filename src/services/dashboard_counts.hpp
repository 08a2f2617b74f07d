#pragma once
// The front page's figures: how many records and listings are stored, how
// many listings wait for the user's keeper choice, and the newest model's
// accuracy.

#include <cstdint>

#include "database/database.hpp"
#include "models/schema_queries.hpp"

namespace nd::services {

struct DashboardCounts {
  std::int64_t num_records = 0;
  std::int64_t num_listings = 0;
  double accuracy = 0;  // percent
  std::int64_t unevaluated = 0;
};

// Never fails: counts and lookups that fail leave their zero values. Uses
// the kept counts when the database has them (one read of a few rows), else
// (or when that read fails) three table scans.
DashboardCounts read_dashboard_counts(database::DB& db, const models::SchemaFeatures& schema);

}  // namespace nd::services
