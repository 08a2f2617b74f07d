#pragma once
// The seller history's two homes and the choice between them at start-up
// (SELLER_HISTORY_STORE): the history file of this process, or the
// seller_history table that every instance on the database shares.

#include <memory>

#include "config/state_settings.hpp"
#include "scraper/seller_history.hpp"

namespace nd::database {
class DB;
}  // namespace nd::database

namespace nd::services {

// One row per seller (models/seller_history_queries). A merge reads the row
// under its row lock and writes it in the same transaction, so merges of
// one seller from several instances wait for each other and none is lost.
class DatabaseSellerHistory final : public scraper::SellerHistory {
 public:
  explicit DatabaseSellerHistory(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}
  Result<scraper::UserInventoryData> entry(const std::string& seller) const override;
  Status merge(const std::string& seller, const std::vector<std::int64_t>& record_ids) const override;

 private:
  std::shared_ptr<database::DB> db_;
};

// The store the settings ask for. For the database store, a missing table
// is logged at once (one line naming scripts/migrate); crawls then fail
// reading the history until it is added.
std::shared_ptr<const scraper::SellerHistory> open_seller_history(const config::StateSettings& settings,
                                                                  std::shared_ptr<database::DB> db);

}  // namespace nd::services
