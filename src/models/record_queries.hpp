#pragma once
// Every statement the service runs on release records (discogs_record).

#include <cstdint>
#include <string>
#include <string_view>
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

// Whether the trigram indexes on genres and styles can narrow the two
// matches above for a term (as typed, before the wildcards are added). They
// cannot without three letters or digits in a row ("zq", "a-b", "%"): such a
// match reads every record that does not match, the whole table when none
// does. Only ASCII letters and digits are counted, so a term of other
// letters is judged unusable even where the index could serve it.
bool trigram_indexes_narrow(std::string_view term);

// One record row per listing of the seller of exactly this name.
Result<std::vector<Record>> records_of_seller(database::Session& s, const std::string& seller);

// The record of the marketplace release number (decimal text).
Result<Record> record_by_discogs_id(database::Session& s, const std::string& discogs_id);

Result<std::int64_t> count_records(database::Session& s);
// Its statement, for a Session::batch (read the rows with database::count_from).
Result<database::Statement> count_records_statement(database::Session& s);

}  // namespace nd::models
