#pragma once
// Recent exact counts of filtered searches, each kept under the count
// statement it came from and the data version its snapshot saw
// (db/migrations/006_data_version.sql). A count is only ever found again
// for that same version, so it is exact for any snapshot that sees the
// version; a write anywhere in the listing, record or seller tables moves
// the version and leaves the older counts to age out. At most `capacity`
// entries, the least recently used going first; safe to share between
// threads.
//
//   CountCache counts(1024);
//   if (auto n = counts.find(key, version)) ...; else counts.keep(key, version, counted);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "database/statement.hpp"
#include "models/data_version_queries.hpp"

namespace nd::services {

class CountCache {
 public:
  // 0 keeps nothing.
  explicit CountCache(std::size_t capacity) : capacity_(capacity) {}

  // The count kept for the statement under this version (now the most
  // recently used), or none.
  std::optional<std::int64_t> find(const std::string& key, const models::DataVersion& version);
  void keep(std::string key, const models::DataVersion& version, std::int64_t count);

  // The version a read saw last: the one to look a count up under before
  // the next read tells the version it sees.
  void saw(const models::DataVersion& version);
  std::optional<models::DataVersion> last_seen() const;

  // Reads that took their count from here, and those that counted.
  void count_hit() { hits_.fetch_add(1, std::memory_order_relaxed); }
  void count_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  std::uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

 private:
  struct Key {
    std::string statement;
    models::DataVersion version;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Key key;
    std::int64_t count;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
  std::optional<models::DataVersion> last_seen_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

// What a count statement counts, as a key: its text and every bound value
// (two filters that build the same statement share their count).
std::string count_key(const database::Statement& count);

}  // namespace nd::services
