/*
 * Runs one background thread that repeatedly looks for a followed seller due for a crawl and
 * crawls it while this instance holds the account's lease. run() calls step() in a loop: step()
 * counts the due sellers, takes or keeps the lease, picks a seller and hands it to crawl(), which
 * records the outcome. holding_ belongs to that thread alone, while the atomics carry its figures
 * to write_metrics(). stop() sets a flag under mu_, wakes the thread and joins it; the thread
 * gives up the lease on its way out.
 */
#include "services/follow_scheduler.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/database.hpp"
#include "metrics/registry.hpp"
#include "models/followed_seller_queries.hpp"
#include "services/scraper_service.hpp"

namespace nd::services {
namespace {

using std::chrono::milliseconds;

std::string holder_name() {
  // The buffer starts zeroed and the call gets one byte less, so the name is terminated even if it
  // was cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // Two 32-bit draws make one 64-bit nonce. It keeps holders apart when host name and process id
  // repeat, as they can across containers or restarts.
  std::uint64_t nonce = std::random_device{}();
  nonce = (nonce << 32) ^ std::random_device{}();
  return fmt::format("{}:{}:{:016x}", host, ::getpid(), nonce);
}

// How often to look for a due seller, or for the lease to come free: a
// quarter of the shorter of the interval and the lease, so a short test
// schedule stays on time, within bounds that keep a day's schedule to one
// cheap statement every 15 s.
milliseconds poll_period(const FollowSchedule& s) {
  const milliseconds shorter = std::min(s.interval, s.lease);
  // With the defaults the lease of 60 s is the shorter, so the period is 15 s; an interval of 2 s
  // gives 500 ms.
  return std::clamp(shorter / 4, milliseconds(100), milliseconds(15000));
}

metrics::Counter& crawls_ended(const char* outcome) {
  return metrics::process_registry()
      .counter("needledrop_follow_crawls_total", "Scheduled crawls of followed sellers ended, by outcome.", {"outcome"})
      .with({outcome});
}

}  // namespace

// Asks for both outcome series at once, so they exist before the first crawl has ended.
FollowScheduler::FollowScheduler(std::shared_ptr<database::DB> db, std::shared_ptr<ScraperService> scraper,
                                 FollowSchedule schedule)
    : db_(std::move(db)), scraper_(std::move(scraper)), schedule_(std::move(schedule)), holder_(holder_name()) {
  (void)crawls_ended("finished");
  (void)crawls_ended("failed");
}

FollowScheduler::~FollowScheduler() { stop(); }

void FollowScheduler::start() {
  log::info("Follow schedule: crawling each followed seller every {}s, as {}", schedule_.interval.count(), holder_);
  thread_ = std::thread([this] { run(); });
}

void FollowScheduler::stop() {
  {
    // Set under mu_, so the flag cannot change between pause() testing it and going to sleep,
    // which would lose the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The check lets stop() run again from the destructor, or without start() having been called.
  if (thread_.joinable()) thread_.join();
}

bool FollowScheduler::pause(milliseconds d) {
  std::unique_lock lock(mu_);
  return !wake_.wait_for(lock, d, [this] { return stopping_; });
}

void FollowScheduler::run() {
  const milliseconds period = poll_period(schedule_);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    // A step that returns true is followed by the next one without a pause, so a backlog is worked
    // off back to back. That path skips pause(), which is why the flag is also tested at the top
    // of the loop.
    if (!step() && !pause(period)) break;
  }
  give_up_lease();
}

bool FollowScheduler::step() {
  database::DB& db = *db_;
  auto counts = models::follow_counts(db, schedule_.interval);
  if (!counts) {
    log::info("Follow schedule: cannot read the followed sellers: {}", counts.error().message());
    return false;
  }
  // Kept in atomics because write_metrics() may read them from another thread; after a failed
  // count the previous figures stay.
  followed_ = counts->followed;
  due_ = counts->due;
  if (counts->due == 0) {
    give_up_lease();
    return false;
  }
  // Asked again on every step with sellers due, also by the present holder, so true means either
  // newly taken or still held.
  auto taken = models::take_crawl_lease(db, schedule_.account, holder_, schedule_.lease);
  if (!taken) {
    log::info("Follow schedule: cannot take the crawl lease: {}", taken.error().message());
    return false;
  }
  if (!*taken) {
    if (holding_) log::info("Follow schedule: lost the crawl lease to another instance");
    holding_ = false;
    lease_held_ = false;
    return false;
  }
  // Only the change from not holding to holding gets here, so the clean-up below cannot hit a
  // crawl of this instance: crawl() runs on this same thread and has returned.
  if (!holding_) {
    log::info("Follow schedule: took the crawl lease");
    holding_ = true;
    lease_held_ = true;
    // Whatever is still marked running was left by a holder that is gone.
    if (auto abandoned = models::fail_abandoned_crawls(db); !abandoned) {
      log::info("Follow schedule: cannot mark abandoned crawls: {}", abandoned.error().message());
    } else if (*abandoned > 0) {
      log::info("Follow schedule: {} crawl(s) left running by an instance that stopped marked failed", *abandoned);
    }
  }
  // Chosen under the lease: no other instance begins a crawl meanwhile.
  auto seller = models::next_due_seller(db, schedule_.interval);
  if (!seller) {
    log::info("Follow schedule: cannot choose the next seller: {}", seller.error().message());
    return false;
  }
  if (!*seller) return true;  // crawled by the previous holder meanwhile
  crawl(**seller);
  return true;
}

void FollowScheduler::crawl(const std::string& seller) {
  database::DB& db = *db_;
  auto begun = models::begin_followed_crawl(db, seller);
  if (!begun) {
    log::info("Follow schedule: cannot mark the crawl of {}: {}", seller, begun.error().message());
    return;
  }
  if (!*begun) return;  // unfollowed meanwhile
  log::info("Follow schedule: crawling seller {}", seller);

  // The crawl gets its own thread so that this one is free to renew the lease. Capturing seller by
  // reference holds because the future is waited for before this method returns.
  auto running = std::async(std::launch::async, [this, &seller] { return scraper_->ScrapeUserInventory(seller); });
  // A lease of 60 s is renewed every 20 s, so one failed renewal still leaves another try before
  // it expires.
  while (running.wait_for(schedule_.lease / 3) != std::future_status::ready) {
    auto renewed = models::renew_crawl_lease(db, schedule_.account, holder_, schedule_.lease);
    if (!renewed) {
      log::info("Follow schedule: cannot renew the crawl lease: {}", renewed.error().message());
    } else if (!*renewed) {
      log::info("Follow schedule: the crawl lease expired while crawling {}", seller);
    }
  }
  auto result = running.get();
  Status recorded;
  if (result) {
    recorded = models::finish_followed_crawl(db, seller, result->Stored, result->Failed);
    crawls_ended("finished").inc();
    log::info("Follow schedule: crawled seller {}: {} stored, {} failed", seller, result->Stored, result->Failed);
  } else {
    recorded = models::fail_followed_crawl(db, seller, result.error().message());
    crawls_ended("failed").inc();
    log::info("Follow schedule: crawl of seller {} failed: {}", seller, result.error().message());
  }
  if (!recorded) log::info("Follow schedule: cannot record the crawl of {}: {}", seller, recorded.error().message());
}

void FollowScheduler::give_up_lease() {
  if (!holding_) return;
  // Cleared before the release is tried, so a failed release still leaves this instance not
  // holding; the next step() then has to take the lease anew.
  holding_ = false;
  lease_held_ = false;
  if (auto released = models::release_crawl_lease(*db_, schedule_.account, holder_); !released) {
    log::info("Follow schedule: cannot give up the crawl lease (it expires by itself): {}",
              released.error().message());
    return;
  }
  log::info("Follow schedule: gave up the crawl lease");
}

void FollowScheduler::write_metrics(metrics::TextWriter& w) const {
  w.gauge("needledrop_followed_sellers", "Followed sellers, as last counted by the schedule.",
          static_cast<double>(followed_.load()));
  w.gauge("needledrop_followed_sellers_due", "Followed sellers due for a crawl, as last counted by the schedule.",
          static_cast<double>(due_.load()));
  w.gauge("needledrop_follow_lease_held", "1 while this instance holds the lease to crawl followed sellers.",
          lease_held_.load() ? 1 : 0);
}

}  // namespace nd::services
