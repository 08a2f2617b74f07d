/*
 * Keeps the per-seller crawl history in one JSON file, which is loaded, changed in memory and
 * rewritten whole. The public functions take the process-wide mutex and hand over to load_locked
 * and save_locked, which expect it to be held already. UpdateUserInventory holds it over the full
 * load, merge and save. The lock does not reach other processes; what they see is a complete file,
 * because saving goes through replace_file.
 */
#include "scraper/inventory.hpp"

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "core/timestamp.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "scraper/file_io.hpp"
#include "json/decode.hpp"

namespace nd::scraper {
namespace {

using json::join_path;

constexpr std::size_t kKeptIDs = 50;
constexpr mode_t kInventoryMode = 0644;

// One lock for the process, held from load to save: two crawls ending at
// once each see the other's update instead of overwriting it.
std::mutex& inventory_mutex() {
  static std::mutex mu;
  return mu;
}

Result<InventoryFile> decode_inventory(std::string_view content) {
  auto parsed = nd::json::parse(content);
  if (!parsed) return std::unexpected(parsed.error());

  InventoryFile inventory;  // a file holding only null reads as empty
  json::Decoder d;
  d.object(&*parsed, "", [&](const boost::json::object& o) {
    for (const auto& member : o) {
      std::string seller(member.key());
      UserInventoryData entry;
      d.object(&member.value(), seller, [&](const boost::json::object& e) {
        d.text(d.field(e, "last_inventory"), entry.LastInventory, join_path(seller, "last_inventory"));
        d.integers(d.field(e, "record_ids"), entry.RecordIDs, join_path(seller, "record_ids"));
      });
      // Stored even if this entry failed to decode; the check after the loop then discards the
      // whole map, so a bad entry fails the file rather than vanishing from it.
      inventory[seller] = std::move(entry);
    }
  });
  if (d.failed()) return fail(*d.error());
  return inventory;
}

// The caller must hold inventory_mutex. A missing file is an empty history, so the first crawl
// needs no setup.
Result<InventoryFile> load_locked(const std::filesystem::path& file) {
  if (file_missing(file)) return InventoryFile{};
  auto content = read_whole_file(file);
  if (!content) return wrap("failed to read inventory file", content.error());
  auto inventory = decode_inventory(*content);
  if (!inventory) return wrap("failed to unmarshal inventory", inventory.error());
  return inventory;
}

Status save_locked(const std::filesystem::path& file, const InventoryFile& inventory) {
  auto written = replace_file(file, encode_inventory(inventory), kInventoryMode);
  if (!written) return wrap("failed to write inventory file", written.error());
  return ok();
}

}  // namespace

std::string encode_inventory(const InventoryFile& inventory) {
  nd::json::Writer w(4);
  w.begin_object();
  for (const auto& [seller, entry] : inventory) {
    w.key(seller).begin_object();
    w.member("last_inventory", entry.LastInventory);
    w.key("record_ids");
    // An empty list is written as null, not [], and decode_inventory reads null back as an empty
    // list.
    if (entry.RecordIDs.empty()) {
      w.null();
    } else {
      w.value(entry.RecordIDs);
    }
    w.end_object();
  }
  w.end_object();
  return w.take();
}

Result<InventoryFile> LoadInventoryJSON(const std::filesystem::path& file) {
  std::lock_guard lock(inventory_mutex());
  return load_locked(file);
}

Status SaveInventoryJSON(const std::filesystem::path& file, const InventoryFile& inventory) {
  std::lock_guard lock(inventory_mutex());
  return save_locked(file, inventory);
}

Result<UserInventoryData> GetUserInventory(const std::filesystem::path& file, const std::string& username) {
  // The lock is released when the load returns, so the lookup works on a private copy and a later
  // update does not show in it.
  auto inventory = LoadInventoryJSON(file);
  if (!inventory) return wrap("failed to load inventory", inventory.error());
  auto it = inventory->find(username);
  // An unknown seller is no error: the caller gets an empty date and no IDs.
  if (it == inventory->end()) return UserInventoryData{};
  return it->second;
}

std::vector<std::int64_t> merged_record_ids(const std::vector<std::int64_t>* stored,
                                            const std::vector<std::int64_t>& record_ids) {
  std::vector<std::int64_t> ids = record_ids;
  // This return skips the cut: 60 IDs for a seller without an entry stay 60, while the same 60
  // against an existing but empty entry are cut to 50.
  if (stored == nullptr) return ids;
  // The test is against the list as passed in, so a stored duplicate stays.
  std::unordered_set<std::int64_t> seen(record_ids.begin(), record_ids.end());
  // With record_ids {5,4,3} and stored {3,2,1}, the 3 is skipped and the result is {5,4,3,2,1}.
  // The order matters, because the cut below drops from the end.
  for (std::int64_t existing_id : *stored) {
    if (!seen.contains(existing_id)) ids.push_back(existing_id);
  }
  // The oldest IDs go first: 10 new and 45 stored with none shared make 55, and the last 5 stored
  // ones are dropped.
  if (ids.size() > kKeptIDs) ids.resize(kKeptIDs);
  return ids;
}

std::string history_date_today() { return local_date_text(std::chrono::system_clock::now()); }

Status UpdateUserInventory(const std::filesystem::path& file, const std::string& username,
                           const std::vector<std::int64_t>& record_ids) {
  // The mutex is not recursive, so the code below calls load_locked and save_locked; calling
  // LoadInventoryJSON here would lock it a second time.
  std::lock_guard lock(inventory_mutex());
  auto inventory = load_locked(file);
  if (!inventory) return wrap("failed to load inventory", inventory.error());

  auto it = inventory->find(username);
  // Points into the loaded map, so it is valid only until the entry is replaced below. The merge
  // returns its own vector and finishes before that.
  const std::vector<std::int64_t>* stored = it == inventory->end() ? nullptr : &it->second.RecordIDs;
  std::vector<std::int64_t> ids = merged_record_ids(stored, record_ids);
  (*inventory)[username] = UserInventoryData{history_date_today(), std::move(ids)};
  return save_locked(file, *inventory);
}

}  // namespace nd::scraper
