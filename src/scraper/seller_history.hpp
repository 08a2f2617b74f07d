#pragma once
// Where a crawl finds what the seller's previous crawl saw and leaves what
// it saw itself. Two homes, chosen at start-up (SELLER_HISTORY_STORE): the
// history file of one process (this file) or a table that every instance
// on the database shares (services/database_seller_history). Both keep the
// same entry per seller and merge by merged_record_ids.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "scraper/inventory.hpp"

namespace nd::scraper {

class SellerHistory {
 public:
  virtual ~SellerHistory() = default;
  // The seller's entry, or an empty one.
  virtual Result<UserInventoryData> entry(const std::string& seller) const = 0;
  // Merges a crawl's record IDs into the seller's entry and stamps today;
  // two merges of one seller at once both count.
  virtual Status merge(const std::string& seller, const std::vector<std::int64_t>& record_ids) const = 0;
};

// The history file at path.
class SellerHistoryFile final : public SellerHistory {
 public:
  explicit SellerHistoryFile(std::filesystem::path path) : path_(std::move(path)) {}
  Result<UserInventoryData> entry(const std::string& seller) const override {
    return GetUserInventory(path_, seller);
  }
  Status merge(const std::string& seller, const std::vector<std::int64_t>& record_ids) const override {
    return UpdateUserInventory(path_, seller, record_ids);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace nd::scraper
