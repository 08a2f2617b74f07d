#pragma once
// The crawls of this process as they run: one entry per crawl with its page
// and listing counts, kept for a while after it ends so that its outcome
// can still be read. Updated once per page; read by the progress route.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.hpp"

namespace nd::services {

struct CrawlProgress {
  std::string seller;
  Timestamp started_at;
  std::int64_t total_pages = 0;  // pages to process; 0 until known
  std::int64_t pages_done = 0;
  std::int64_t listings_stored = 0;   // new listing rows
  std::int64_t listings_skipped = 0;  // retained but already stored
  std::int64_t listings_failed = 0;   // could not be stored
  bool stopping_at_seen_record = false;
  std::string state = "running";  // running, finished, failed
  std::optional<Timestamp> finished_at;
  std::optional<std::string> error;  // why a failed crawl failed
};

class CrawlBoard {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit CrawlBoard(std::chrono::seconds keep_finished) : keep_finished_(keep_finished) {}

  Id begin(std::string seller);
  void set_total_pages(Id id, std::int64_t pages);
  // One page done and what storing its listings gave.
  void page_done(Id id, std::int64_t stored, std::int64_t skipped, std::int64_t failed, bool stopping);
  // error empty: finished; otherwise failed.
  void end(Id id, std::optional<std::string> error);

  // Running crawls and those ended less than keep_finished ago, oldest first.
  std::vector<CrawlProgress> list();

 private:
  struct Entry {
    Id id;
    CrawlProgress progress;
    std::optional<Clock::time_point> ended;
  };
  CrawlProgress* find(Id id);
  void drop_expired();

  const std::chrono::seconds keep_finished_;
  std::mutex mu_;
  std::list<Entry> entries_;
  Id next_id_ = 1;
};

}  // namespace nd::services
