#pragma once
// Every statement on the wantlist and its matches (wantlist and
// wantlist_match, from db/migrations/004_wantlist.sql). The matches are
// made by the database, in the transaction that stores a listing of a
// wanted record; here they are only read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/timestamp.hpp"
#include "database/session.hpp"
#include "json/writer.hpp"
#include "models/models.hpp"

namespace nd::models {

// One wanted record: the value as the collector sent it and the stored
// record it names, if any.
struct WantlistEntry {
  std::int64_t ID = 0;
  std::string Value;
  std::optional<models::Record> Record;
  Timestamp AddedAt;
};

// A listing of a wanted record, stored after the record was wanted. IDs
// grow in commit order.
struct WantlistMatch {
  std::int64_t ID = 0;
  Timestamp MatchedAt;
  std::string Wanted;  // the entry's value as sent
  models::Listing Listing;  // with its record and seller
};

// The JSON form the matches page and the live stream send.
void write_json(json::Writer& w, const WantlistMatch& m);

// Wants the record the value names: a stored record's id, else its release
// number (discogs_id); a value naming none is kept until a record with that
// release number is stored. False when the value, or another naming the
// same record, is already wanted.
Result<bool> add_to_wantlist(database::Session& s, const std::string& value);

// Removes the entry of the value, or of the record it names; false when
// there was none.
Result<bool> remove_from_wantlist(database::Session& s, const std::string& value);

// Every entry, newest first, with its record.
Result<std::vector<WantlistEntry>> wantlist_entries(database::Session& s);

// Matches with an id above `since`: how many, and `limit` of them newest
// first after skipping `offset`, each with its listing's record and seller.
Result<std::int64_t> count_matches_since(database::Session& s, std::int64_t since);
Result<std::vector<WantlistMatch>> matches_since(database::Session& s, std::int64_t since, std::int64_t limit,
                                                 std::int64_t offset);

// Up to `limit` matches with an id above `after`, oldest first (the order
// a live stream sends them in).
Result<std::vector<WantlistMatch>> matches_after(database::Session& s, std::int64_t after, std::int64_t limit);
// The highest match id; 0 when there is none.
Result<std::int64_t> latest_match_id(database::Session& s);

}  // namespace nd::models
