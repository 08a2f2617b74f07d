/*
 * Keeps one row per seller with a last inventory date and a list of record IDs, exchanged with the
 * database as text, dates and arrays. A caller that means to change a row can read it with its
 * lock held, then insert or update through the same session. The number of affected rows tells the
 * writers whether the row was there.
 */
#include "models/seller_history_queries.hpp"

#include <charconv>

#include "database/database.hpp"

namespace nd::models {
namespace {

// The date in the history file's layout whatever the session's DateStyle,
// and the IDs as "1,2,3" (empty for none).
constexpr database::Sql kSelectRow{
    "SELECT to_char(last_inventory, 'YYYY-MM-DD'), array_to_string(record_ids, ',') FROM seller_history"
    " WHERE seller = ?",
    database::Sql::Name{"seller_history_row"}};
constexpr database::Sql kSelectRowForUpdate{
    "SELECT to_char(last_inventory, 'YYYY-MM-DD'), array_to_string(record_ids, ',') FROM seller_history"
    " WHERE seller = ? FOR UPDATE",
    database::Sql::Name{"seller_history_row_for_update"}};
constexpr database::Sql kInsertRow{
    "INSERT INTO seller_history (seller, last_inventory, record_ids) VALUES (?, ?::date, ?::bigint[])"
    " ON CONFLICT (seller) DO NOTHING",
    database::Sql::Name{"insert_seller_history_row"}};
// The seller is the last parameter here but the first in the insert, so the two argument lists are
// not interchangeable.
constexpr database::Sql kUpdateRow{
    "UPDATE seller_history SET last_inventory = ?::date, record_ids = ?::bigint[] WHERE seller = ?",
    database::Sql::Name{"update_seller_history_row"}};
// to_regclass yields NULL for an unknown name instead of an error, so an absent table reads as
// false.
constexpr database::Sql kTablePresent{"SELECT to_regclass('seller_history') IS NOT NULL",
                                      database::Sql::Name{"seller_history_table_present"}};

// Reads "12,7" as 12, then steps over the comma and reads 7. Empty text gives an empty list, while
// "12,x", "12;7" or a number beyond 64 bits fails the whole list, so a partial one is not
// returned.
Result<std::vector<std::int64_t>> parse_ids(std::string_view text) {
  std::vector<std::int64_t> ids;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    std::int64_t id = 0;
    auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc() || (next != end && *next != ',')) return failf("cannot read record IDs \"{}\"", text);
    ids.push_back(id);
    p = next == end ? end : next + 1;
  }
  return ids;
}

}  // namespace

Result<std::optional<SellerHistoryRow>> seller_history_row(database::Session& s, const std::string& seller,
                                                           bool for_update) {
  auto rows = s.raw(for_update ? kSelectRowForUpdate : kSelectRow, seller);
  if (!rows) return std::unexpected(rows.error());
  // A seller without history is a normal result, kept apart from a failed query.
  if (rows->empty()) return std::optional<SellerHistoryRow>{};
  auto date = rows->get<std::string>(0, 0);
  if (!date) return std::unexpected(date.error());
  auto id_text = rows->get<std::string>(0, 1);
  if (!id_text) return std::unexpected(id_text.error());
  auto ids = parse_ids(*id_text);
  if (!ids) return std::unexpected(ids.error());
  return SellerHistoryRow{seller, std::move(*date), std::move(*ids)};
}

Result<bool> insert_seller_history_row(database::Session& s, const SellerHistoryRow& row) {
  auto inserted = s.exec(kInsertRow, row.Seller, row.LastInventory, row.RecordIDs);
  if (!inserted) return std::unexpected(inserted.error());
  // On a conflict the statement succeeds with 0 rows affected, which becomes false rather than an
  // error.
  return *inserted == 1;
}

Status update_seller_history_row(database::Session& s, const SellerHistoryRow& row) {
  auto updated = s.exec(kUpdateRow, row.LastInventory, row.RecordIDs, row.Seller);
  if (!updated) return std::unexpected(updated.error());
  // An UPDATE that matches no row succeeds in SQL; it is turned into a failure so that the history
  // is not lost silently.
  if (*updated != 1) return fail("no seller history row to update");
  return ok();
}

Result<bool> seller_history_table_present(database::Session& s) {
  auto rows = s.raw(kTablePresent);
  if (!rows) return std::unexpected(rows.error());
  return rows->get<bool>(0, 0);
}

}  // namespace nd::models
