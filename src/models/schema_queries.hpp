#pragma once
// What the database offers beyond the six tables (db/migrations): read
// once at start-up, so that the statements can use the kept counts when
// they exist and the plain ones on a database without them.

#include <string>

#include "core/error.hpp"
#include "database/session.hpp"

namespace nd::models {

struct SchemaFeatures {
  bool row_counts = false;      // 001_row_counts: exact counts without scanning
  bool trigram = false;         // the pg_trgm extension
  bool search_indexes = false;  // 002_search_indexes: every index it creates
  bool data_version = false;    // 006_data_version: a version that moves with every write
};

// Looks the objects up in the catalog (one statement).
Result<SchemaFeatures> read_schema_features(database::Session& s);

// The missing ones by name ("row_counts, pg_trgm, search indexes, data_version"); empty
// when nothing is missing.
std::string missing_features(const SchemaFeatures& features);

}  // namespace nd::models
