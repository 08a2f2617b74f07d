#pragma once
// Every statement the service runs on release records (discogs_record).

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/query_builder.hpp"
#include "models/models.hpp"

namespace nd::models {

// Up to `limit` records whose genres or styles (as JSON text) match the
// ILIKE pattern; only those two columns are read.
Result<std::vector<Record>> records_matching_genre_or_style(database::Session& s, const std::string& pattern,
                                                            std::int64_t limit);
// Up to `limit` records whose styles (as JSON text) match the ILIKE
// pattern; only that column is read.
Result<std::vector<Record>> records_matching_style(database::Session& s, const std::string& pattern,
                                                   std::int64_t limit);

// One record row per listing of the seller of exactly this name.
Result<std::vector<Record>> records_of_seller(database::Session& s, const std::string& seller);

// The record of the marketplace release number (decimal text).
Result<Record> record_by_discogs_id(database::Session& s, const std::string& discogs_id);

Result<std::int64_t> count_records(database::Session& s);
// Its statement, for a Session::batch (read the rows with database::count_from).
Result<database::Statement> count_records_statement(database::Session& s);

}  // namespace nd::models
