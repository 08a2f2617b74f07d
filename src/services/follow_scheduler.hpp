#pragma once
// Crawls the followed sellers again on a schedule: each one every
// FOLLOW_CRAWL_INTERVAL, the one that waited longest first, through
// ScraperService::ScrapeUserInventory (so exactly as POST
// /api/scraper/go/:seller does, seller history included; the crawl shows
// on the progress board).
//
// The marketplace account's request rate is shared by every instance, so
// the instances crawl followed sellers one at a time: an instance crawls
// only while it holds the account's lease (a row in crawl_lease with an
// expiry), renewing it every third of its term while a crawl runs and
// giving it up once nothing is due. A holder that dies leaves its lease to
// expire; the next holder marks the crawl it left running as failed. Every
// state lives in PostgreSQL (db/migrations/007_followed_sellers.sql), so
// the schedule carries on across restarts.
//
// Crawls started by POST /api/scraper/go/:seller do not take the lease.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics/exposition.hpp"

namespace nd::database {
class DB;
}  // namespace nd::database

namespace nd::services {

class ScraperService;

struct FollowSchedule {
  std::chrono::seconds interval{86400};
  std::chrono::seconds lease{60};
  // The marketplace account the crawls use (its consumer key).
  std::string account;
};

class FollowScheduler {
 public:
  FollowScheduler(std::shared_ptr<database::DB> db, std::shared_ptr<ScraperService> scraper, FollowSchedule schedule);
  // Stops it.
  ~FollowScheduler();
  FollowScheduler(const FollowScheduler&) = delete;
  FollowScheduler& operator=(const FollowScheduler&) = delete;

  // Starts the schedule's thread.
  void start();
  // Ends the thread: a crawl under way ends with it, at its next page once
  // the scraper service's crawls are asked to stop (App does that first),
  // and the lease is given up.
  void stop();

  // The name this instance holds the lease under: host, process and a
  // random part.
  const std::string& holder() const { return holder_; }

  // Followed and due sellers as last counted, and whether this instance
  // holds the lease.
  void write_metrics(metrics::TextWriter& w) const;

 private:
  void run();
  // One step: crawls the next due seller under the lease; false when there
  // was nothing to do (or no lease to be had).
  bool step();
  void crawl(const std::string& seller);
  void give_up_lease();
  // Waits up to `d`; false once stopping.
  bool pause(std::chrono::milliseconds d);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<ScraperService> scraper_;
  const FollowSchedule schedule_;
  const std::string holder_;
  bool holding_ = false;  // the schedule's thread only

  std::atomic<std::int64_t> followed_{0}, due_{0};
  std::atomic<bool> lease_held_{false};

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nd::services
