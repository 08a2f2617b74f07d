#pragma once
// The seller history file (SELLER_HISTORY_FILE, by default
// user_inventories.json in the working directory): for each seller the date
// of the last crawl and the record IDs seen, newest crawl first. A crawl
// reads its seller's entry before it starts and merges what it saw when it
// ends; the next crawl stops at a known record.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace nd::scraper {

inline constexpr const char* kInventoryFileName = "user_inventories.json";

struct UserInventoryData {
  std::string LastInventory;           // "2024-07-01"; empty without an entry
  std::vector<std::int64_t> RecordIDs;  // record (release) IDs
};

// Seller name (exact, case-sensitive) to entry; std::map keeps the names
// in byte order, which is the order the file lists them in.
using InventoryFile = std::map<std::string, UserInventoryData>;

// The whole file, empty when there is none. file is the history file's path.
Result<InventoryFile> LoadInventoryJSON(const std::filesystem::path& file);
// Rewrites the whole file: four-space indentation, null for an empty list.
Status SaveInventoryJSON(const std::filesystem::path& file, const InventoryFile& inventory);

// The seller's entry, or an empty one.
Result<UserInventoryData> GetUserInventory(const std::filesystem::path& file, const std::string& username);
// Merges record_ids into the seller's entry (merged_record_ids), stamps
// today's local date and saves. Updates from concurrent crawls of this
// process are serialised, so none is lost.
Status UpdateUserInventory(const std::filesystem::path& file, const std::string& username,
                           const std::vector<std::int64_t>& record_ids);

// The merge rule of every history store: record_ids first, then the stored
// IDs that record_ids does not hold (a stored duplicate stays), cut to 50.
// A seller without an entry (stored null) keeps record_ids whole.
std::vector<std::int64_t> merged_record_ids(const std::vector<std::int64_t>* stored,
                                            const std::vector<std::int64_t>& record_ids);

// Today's date as a history entry stamps it ("2024-07-01", local time).
std::string history_date_today();

// The file layout, exposed for tests.
std::string encode_inventory(const InventoryFile& inventory);

}  // namespace nd::scraper
