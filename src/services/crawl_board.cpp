/*
 * Keeps a tally of crawls under one mutex. A crawl gets its id from begin and reports with it
 * through set_total_pages, page_done and end, while list hands out copies that stay valid after
 * the lock is released. No timer clears old entries: begin and list drop the expired ones first.
 */
#include "services/crawl_board.hpp"

namespace nd::services {

CrawlBoard::Id CrawlBoard::begin(std::string seller) {
  std::lock_guard lock(mu_);
  drop_expired();
  Entry entry{next_id_++, {}, std::nullopt};
  entry.progress.seller = std::move(seller);
  entry.progress.started_at = Timestamp::from_sys(std::chrono::system_clock::now());
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

// The caller must hold mu_ and use the pointer only under that lock. Null means the id is unknown
// or its entry has expired.
CrawlProgress* CrawlBoard::find(Id id) {
  for (auto& entry : entries_) {
    if (entry.id == id) return &entry.progress;
  }
  return nullptr;
}

void CrawlBoard::set_total_pages(Id id, std::int64_t pages) {
  std::lock_guard lock(mu_);
  if (auto* p = find(id)) p->total_pages = pages;
}

void CrawlBoard::page_done(Id id, std::int64_t stored, std::int64_t skipped, std::int64_t failed, bool stopping) {
  std::lock_guard lock(mu_);
  auto* p = find(id);
  if (!p) return;
  ++p->pages_done;
  p->listings_stored += stored;
  p->listings_skipped += skipped;
  p->listings_failed += failed;
  // Sticky: once a page has reported stopping, later pages passing false do not clear it.
  p->stopping_at_seen_record = p->stopping_at_seen_record || stopping;
}

void CrawlBoard::end(Id id, std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  for (auto& entry : entries_) {
    if (entry.id != id) continue;
    // The steady clock decides expiry, so changes to the system time cannot shorten or prolong it.
    entry.ended = Clock::now();
    entry.progress.state = error ? "failed" : "finished";
    entry.progress.error = std::move(error);
    entry.progress.finished_at = Timestamp::from_sys(std::chrono::system_clock::now());
  }
}

std::vector<CrawlProgress> CrawlBoard::list() {
  std::lock_guard lock(mu_);
  drop_expired();
  std::vector<CrawlProgress> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.progress);
  return out;
}

// The caller must hold mu_. Running crawls have no end time and never expire. With 60 seconds to
// keep, an entry goes at exactly 60.
void CrawlBoard::drop_expired() {
  auto now = Clock::now();
  entries_.remove_if([&](const Entry& e) { return e.ended && now - *e.ended >= keep_finished_; });
}

}  // namespace nd::services
