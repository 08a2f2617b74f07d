/*
 * Reads and updates the per-seller crawl history in the database, and picks at start-up between
 * that store and the history file. An update runs as one transaction: lock and read the row,
 * combine its release IDs with the new ones, write the result back. A seller's first update has no
 * row to lock, so it tries an insert and falls back to the locked read when another writer got
 * there first.
 */
#include "services/seller_history_store.hpp"

#include "core/log.hpp"
#include "database/database.hpp"
#include "models/seller_history_queries.hpp"
#include "scraper/file_io.hpp"

namespace nd::services {
namespace {

using models::SellerHistoryRow;

// Takes the seller's row lock (waiting for another merge of the seller)
// and writes the merged row before the transaction commits.
Status merge_in_tx(database::Tx& tx, const std::string& seller, const std::vector<std::int64_t>& record_ids) {
  // Today's date goes in on either path, so a merge moves the seller's date even when record_ids
  // is empty.
  SellerHistoryRow row{seller, scraper::history_date_today(), {}};
  auto stored = models::seller_history_row(tx, seller, /*for_update=*/true);
  if (!stored) return std::unexpected(stored.error());
  // A locking read that finds no row locks nothing, so two first merges can both get here; the
  // insert's result tells which one created the row.
  if (!*stored) {
    row.RecordIDs = scraper::merged_record_ids(nullptr, record_ids);
    auto inserted = models::insert_seller_history_row(tx, row);
    if (!inserted) return std::unexpected(inserted.error());
    if (*inserted) return ok();
    // Another instance's first merge of the seller committed since our
    // read: merge into its row like any later crawl.
    stored = models::seller_history_row(tx, seller, /*for_update=*/true);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("seller history row vanished");
  }
  // Merges with the IDs of the latest locked read: after a lost insert that is the other writer's
  // row, so its IDs are kept.
  row.RecordIDs = scraper::merged_record_ids(&(*stored)->RecordIDs, record_ids);
  return models::update_seller_history_row(tx, row);
}

}  // namespace

Result<scraper::UserInventoryData> DatabaseSellerHistory::entry(const std::string& seller) const {
  auto row = models::seller_history_row(*db_, seller);
  if (!row) return wrap("failed to read seller history", std::move(row.error()));
  // An unknown seller is an empty history, not an error.
  if (!*row) return scraper::UserInventoryData{};
  return scraper::UserInventoryData{std::move((*row)->LastInventory), std::move((*row)->RecordIDs)};
}

Status DatabaseSellerHistory::merge(const std::string& seller, const std::vector<std::int64_t>& record_ids) const {
  Status merged = db_->transaction([&](database::Tx& tx) { return merge_in_tx(tx, seller, record_ids); });
  if (!merged) return wrap("failed to update seller history", std::move(merged.error()));
  return ok();
}

std::shared_ptr<const scraper::SellerHistory> open_seller_history(const config::StateSettings& settings,
                                                                  std::shared_ptr<database::DB> db) {
  if (settings.SellerHistoryStore == config::HistoryStore::file) {
    if (std::size_t removed = scraper::remove_stale_replacements(settings.SellerHistoryFile); removed > 0) {
      log::info("Removed {} temporary files left beside {} by an interrupted write", removed,
                settings.SellerHistoryFile);
    }
    return std::make_shared<scraper::SellerHistoryFile>(settings.SellerHistoryFile);
  }
  // Neither a failed check nor a missing table stops start-up; the database store is returned in
  // each case.
  if (auto present = models::seller_history_table_present(*db); !present) {
    log::info("Warning: could not check for the seller_history table ({}); SELLER_HISTORY_STORE=database needs it",
              present.error().message());
  } else if (!*present) {
    log::info("Warning: SELLER_HISTORY_STORE=database but the database lacks the seller_history table: crawls fail "
              "until scripts/migrate adds it");
  }
  return std::make_shared<DatabaseSellerHistory>(std::move(db));
}

}  // namespace nd::services
