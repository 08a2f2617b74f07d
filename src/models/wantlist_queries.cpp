/*
 * Stores and removes wanted values, and reads them and their matches back with full records and
 * listings. Both kinds of read work in two steps: a raw statement fetches the rows with the ids
 * they refer to, then one model query loads the objects for all those ids, and a map joins them in
 * the order of the first statement. The steps are separate statements, so an object can disappear
 * in between, and both joins allow for that.
 */
#include "models/wantlist_queries.hpp"

#include <charconv>
#include <optional>
#include <unordered_map>

#include "database/database.hpp"
#include "models/json.hpp"
#include "models/listing_queries.hpp"

namespace nd::models {
namespace {

// The stored record a value names (the coalesce in both statements): the
// value read as an id (NULL when it is not one), else the value as a
// release number. The id comes first: it is what a listing's record_id
// holds. Any unique key (the value's digest, the record) makes a second add
// of the same record do nothing.
constexpr database::Sql kAddEntry{
    "INSERT INTO wantlist (value, record_id) VALUES (?, coalesce("
    "(SELECT id FROM discogs_record WHERE id = ?::bigint), (SELECT id FROM discogs_record WHERE discogs_id = ?)))"
    " ON CONFLICT DO NOTHING",
    database::Sql::Name{"wantlist_add"}};
// The digest comparison matches the unique key on the value's digest, and the comparison of the
// value itself rules out a digest collision. When the value names no stored record the coalesce is
// NULL, record_id = NULL is not true, and only the value can match.
constexpr database::Sql kRemoveEntry{
    "DELETE FROM wantlist WHERE (md5(value) = md5(?) AND value = ?) OR record_id = coalesce("
    "(SELECT id FROM discogs_record WHERE id = ?::bigint), (SELECT id FROM discogs_record WHERE discogs_id = ?))",
    database::Sql::Name{"wantlist_remove"}};
constexpr database::Sql kEntries{
    "SELECT id, value, record_id, added_at FROM wantlist ORDER BY id DESC",
    database::Sql::Name{"wantlist_entries"}};
constexpr database::Sql kCountMatchesSince{
    "SELECT count(*) FROM wantlist_match WHERE id > ?",
    database::Sql::Name{"wantlist_matches_count"}};
// Pages from the newest: with ids 11 to 15, since 10 and limit 2, offset 0 gives 15 and 14, offset
// 2 gives 13 and 12.
constexpr database::Sql kMatchesSince{
    "SELECT wantlist_match.id, wantlist_match.matched_at, wantlist.value, wantlist_match.listing_id"
    " FROM wantlist_match JOIN wantlist ON wantlist.id = wantlist_match.wantlist_id"
    " WHERE wantlist_match.id > ? ORDER BY wantlist_match.id DESC LIMIT ? OFFSET ?",
    database::Sql::Name{"wantlist_matches_page"}};
// Continues by id instead of by offset: after 10 with limit 2 gives 11 and 12, and passing 12 next
// gives 13 and 14. New matches arriving between calls therefore do not shift the position.
constexpr database::Sql kMatchesAfter{
    "SELECT wantlist_match.id, wantlist_match.matched_at, wantlist.value, wantlist_match.listing_id"
    " FROM wantlist_match JOIN wantlist ON wantlist.id = wantlist_match.wantlist_id"
    " WHERE wantlist_match.id > ? ORDER BY wantlist_match.id LIMIT ?",
    database::Sql::Name{"wantlist_matches_after"}};
// max over an empty table is NULL, which would not read as a plain integer; the COALESCE makes it
// 0, a start below the first match.
constexpr database::Sql kLatestMatchId{"SELECT COALESCE(max(id), 0) FROM wantlist_match",
                                       database::Sql::Name{"wantlist_match_latest"}};

// The value as a record id: decimal digits only, within range.
std::optional<std::int64_t> as_record_id(const std::string& value) {
  // from_chars accepts a leading minus for a signed type, so it is refused here; a plus sign or a
  // space it refuses itself.
  if (value.empty() || value.front() == '-') return std::nullopt;
  std::int64_t id = 0;
  const char* end = value.data() + value.size();
  auto [next, ec] = std::from_chars(value.data(), end, id);
  // The whole value has to be consumed: "123" gives 123, but "123a" stops early and a number
  // beyond 64 bits reports an error. Both can still be looked up as a release number.
  if (ec != std::errc() || next != end) return std::nullopt;
  return id;
}

// Takes the items over and moves them into the map, for lookups by id, since the rows of an
// ANY(...) query come in no set order. Should an ID occur twice, the first item is kept.
template <class T>
std::unordered_map<std::int64_t, T> by_id(std::vector<T> items) {
  std::unordered_map<std::int64_t, T> out;
  for (T& item : items) out.emplace(static_cast<std::int64_t>(item.ID), std::move(item));
  return out;
}

}  // namespace

Result<bool> add_to_wantlist(database::Session& s, const std::string& value) {
  auto added = s.exec(kAddEntry, value, as_record_id(value), value);
  if (!added) return std::unexpected(added.error());
  // ON CONFLICT DO NOTHING reports 0 rows for a value or record already wanted, so a duplicate is
  // false and not an error.
  return *added == 1;
}

Result<bool> remove_from_wantlist(database::Session& s, const std::string& value) {
  auto removed = s.exec(kRemoveEntry, value, value, as_record_id(value), value);
  if (!removed) return std::unexpected(removed.error());
  // The value and the record it names can match different entries, so more than one row may go in
  // a single call.
  return *removed > 0;
}

Result<std::vector<WantlistEntry>> wantlist_entries(database::Session& s) {
  auto rows = s.raw(kEntries);
  if (!rows) return std::unexpected(rows.error());
  std::vector<WantlistEntry> entries(rows->size());
  // WantlistEntry has no field for the record's id, so the ids wait here under the same index as
  // entries until the records are loaded.
  std::vector<std::optional<std::int64_t>> record_ids(rows->size());
  std::vector<std::int64_t> wanted_records;
  for (std::size_t r = 0; r < rows->size(); ++r) {
    auto id = rows->get<std::int64_t>(r, 0);
    auto value = rows->get<std::string>(r, 1);
    // Two layers: the Result says whether the column could be read, the optional inside it whether
    // it was NULL, which is valid for an entry that names no stored record yet.
    auto record_id = rows->get<std::optional<std::int64_t>>(r, 2);
    auto added_at = rows->get<Timestamp>(r, 3);
    if (!id || !value || !record_id || !added_at) return fail("unexpected row in the wantlist");
    entries[r] = WantlistEntry{*id, std::move(*value), std::nullopt, *added_at};
    record_ids[r] = *record_id;
    if (*record_id) wanted_records.push_back(**record_id);
  }
  // With no resolved entry there is nothing to load, and the second query is spared.
  if (wanted_records.empty()) return entries;
  auto records = s.model<Record>().named("wantlist_records").where("id = ANY(?)", wanted_records).find();
  if (!records) return std::unexpected(records.error());
  auto records_by_id = by_id(std::move(*records));
  for (std::size_t r = 0; r < entries.size(); ++r) {
    if (!record_ids[r]) continue;
    // A record deleted since the first read leaves the entry unresolved.
    auto found = records_by_id.find(*record_ids[r]);
    if (found != records_by_id.end()) entries[r].Record = found->second;
  }
  return entries;
}

void write_json(json::Writer& w, const WantlistMatch& m) {
  w.begin_object();
  w.member("id", m.ID);
  w.member("matched_at", rfc3339(m.MatchedAt));
  // Despite the member's name this is the wanted value as text, exactly as it was sent, not the id
  // of the stored record.
  w.member("record_id", m.Wanted);
  w.key("listing");
  write_json(w, m.Listing);
  w.end_object();
}

Result<std::int64_t> count_matches_since(database::Session& s, std::int64_t since) {
  auto rows = s.raw(kCountMatchesSince, since);
  if (!rows) return std::unexpected(rows.error());
  return rows->get<std::int64_t>(0, 0);
}

namespace {

// The matches of rows (id, matched_at, value, listing_id), in their order,
// each with its listing's record and seller.
Result<std::vector<WantlistMatch>> with_listings(database::Session& s, const Result<database::Rows>& rows) {
  // The callers pass the outcome of their query straight in, so its failure is handled here once
  // for both.
  if (!rows) return std::unexpected(rows.error());
  std::vector<WantlistMatch> matches(rows->size());
  std::vector<std::int64_t> listing_ids(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    auto id = rows->get<std::int64_t>(r, 0);
    auto matched_at = rows->get<Timestamp>(r, 1);
    auto wanted = rows->get<std::string>(r, 2);
    auto listing_id = rows->get<std::int64_t>(r, 3);
    if (!id || !matched_at || !wanted || !listing_id) return fail("unexpected row in the wantlist matches");
    matches[r] = WantlistMatch{*id, *matched_at, std::move(*wanted), {}};
    listing_ids[r] = *listing_id;
  }
  if (matches.empty()) return matches;
  auto listings = with_record_and_seller(s).named("wantlist_match_listings").where("id = ANY(?)", listing_ids).find();
  if (!listings) return std::unexpected(listings.error());
  auto listings_by_id = by_id(std::move(*listings));
  // Gathers only the matches whose listing was still found, so the result can be shorter than the
  // limit even when more matches follow; a short page does not prove the end was reached.
  std::vector<WantlistMatch> found;
  found.reserve(matches.size());
  for (std::size_t r = 0; r < matches.size(); ++r) {
    // A listing deleted since the first read takes its match with it.
    auto listing = listings_by_id.find(listing_ids[r]);
    if (listing == listings_by_id.end()) continue;
    matches[r].Listing = std::move(listing->second);
    found.push_back(std::move(matches[r]));
  }
  return found;
}

}  // namespace

Result<std::vector<WantlistMatch>> matches_since(database::Session& s, std::int64_t since, std::int64_t limit,
                                                 std::int64_t offset) {
  return with_listings(s, s.raw(kMatchesSince, since, limit, offset));
}

Result<std::vector<WantlistMatch>> matches_after(database::Session& s, std::int64_t after, std::int64_t limit) {
  return with_listings(s, s.raw(kMatchesAfter, after, limit));
}

Result<std::int64_t> latest_match_id(database::Session& s) {
  auto rows = s.raw(kLatestMatchId);
  if (!rows) return std::unexpected(rows.error());
  return rows->get<std::int64_t>(0, 0);
}

}  // namespace nd::models
