/*
 * Asks the catalog in one statement which optional objects the connected database has, and turns
 * the reply into flags and a printable list of the absent ones. The reply is one row read by
 * column position, so the select list and the column numbers must change together, as must the
 * index names and the 7 they are counted against.
 */
#include "models/schema_queries.hpp"

#include "database/database.hpp"

namespace nd::models {
namespace {

// The indexes of db/migrations/002_search_indexes.sql.
constexpr database::Sql kSchemaFeatures{
    "SELECT to_regclass('row_counts') IS NOT NULL,"
    " EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_trgm'),"
    " (SELECT count(*) = 7 FROM unnest(ARRAY['idx_discogs_record_artist_trgm', 'idx_discogs_record_title_trgm',"
    " 'idx_discogs_record_label_trgm', 'idx_discogs_record_genres_trgm', 'idx_discogs_record_styles_trgm',"
    " 'idx_discogs_listing_record_price', 'idx_discogs_record_year']) AS name"
    " WHERE to_regclass(name) IS NOT NULL),"
    " to_regclass('data_version') IS NOT NULL",
    database::Sql::Name{"schema_features"}};

}  // namespace

Result<SchemaFeatures> read_schema_features(database::Session& s) {
  auto rows = s.raw(kSchemaFeatures);
  if (!rows) return std::unexpected(rows.error());
  SchemaFeatures f;
  auto row_counts = rows->get<bool>(0, 0);
  auto trigram = rows->get<bool>(0, 1);
  auto indexes = rows->get<bool>(0, 2);
  auto version = rows->get<bool>(0, 3);
  // A column that does not read as a boolean fails the lookup; leaving its flag at false would
  // report the object as absent.
  if (!row_counts || !trigram || !indexes || !version) return fail("unexpected reply to the schema lookup");
  f.row_counts = *row_counts;
  f.trigram = *trigram;
  f.search_indexes = *indexes;
  f.data_version = *version;
  return f;
}

std::string missing_features(const SchemaFeatures& features) {
  std::string out;
  // With only trigram and data_version false, out becomes "pg_trgm, data_version".
  const auto add = [&](bool present, std::string_view name) {
    if (present) return;
    if (!out.empty()) out += ", ";
    out += name;
  };
  add(features.row_counts, "row_counts");
  add(features.trigram, "pg_trgm");
  add(features.search_indexes, "search indexes");
  add(features.data_version, "data_version");
  return out;
}

}  // namespace nd::models
