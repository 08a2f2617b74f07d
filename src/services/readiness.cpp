#include "services/readiness.hpp"

#include <condition_variable>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/lifecycle.hpp"
#include "database/database.hpp"

namespace nd::services {
namespace {

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Asked of the primary: a standby (a demoted primary, or a multi-host
// DB_HOST that settled on a replica) answers queries but refuses writes.
const database::Statement kInRecovery{"SELECT pg_is_in_recovery()", {}, false, "readiness_check"};

std::optional<std::string> ask_database(database::DB& db) {
  try {
    auto rows = db.run(kInRecovery);
    if (!rows) return "database unavailable: " + one_line(rows.error().message());
    auto standby = rows->get<bool>(0, 0);
    if (!standby) return "database unavailable: " + one_line(standby.error().message());
    if (*standby) return std::string("database is read-only (a standby in recovery)");
    return std::nullopt;
  } catch (const std::exception& e) {
    return "database unavailable: " + one_line(e.what());
  }
}

}  // namespace

// One query on its own thread, and a second thread that settles its
// waiters at the deadline if the query has not answered by then.
struct ReadinessCheck::Probe {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable settled_cv;
  Clock::time_point started = Clock::now();
  Clock::time_point settled_at;
  bool done = false;
  bool settled = false;  // done, or past the deadline
  std::optional<std::string> failure;
  std::vector<std::function<void()>> waiters;

  // Marks the probe settled and calls its waiters (outside the lock).
  static void settle(std::unique_lock<std::mutex> lock, Probe& probe) {
    probe.settled = true;
    probe.settled_at = Clock::now();
    probe.settled_cv.notify_all();
    auto waiters = std::move(probe.waiters);
    probe.waiters.clear();
    lock.unlock();
    for (auto& then : waiters) then();
  }
};

ReadinessCheck::ReadinessCheck(std::shared_ptr<database::DB> db, std::chrono::milliseconds deadline)
    : db_(std::move(db)), deadline_(deadline), outstanding_(std::make_shared<std::atomic<int>>(0)) {}

std::shared_ptr<ReadinessCheck::Probe> ReadinessCheck::current_probe() {
  std::lock_guard lock(mu_);
  if (running_) {
    std::lock_guard probe_lock(running_->mu);
    const auto now = Probe::Clock::now();
    // A settled answer (or time-out) stays the answer for one deadline.
    if (running_->settled && now - running_->settled_at < deadline_) return running_;
    // One past its deadline is left to finish on its own: the next check
    // asks anew, so one hung connection cannot keep readiness down after
    // the database is back.
    const bool young = now - running_->started < deadline_;
    if (!running_->done && (young || outstanding_->load() >= kMaxOutstanding)) return running_;
  }
  auto probe = std::make_shared<Probe>();
  running_ = probe;
  outstanding_->fetch_add(1);
  std::thread([db = db_, probe, outstanding = outstanding_] {
    std::optional<std::string> failure = ask_database(*db);
    std::unique_lock probe_lock(probe->mu);
    probe->failure = std::move(failure);
    probe->done = true;
    if (probe->settled) {
      probe_lock.unlock();  // past its deadline: its waiters heard already
    } else {
      Probe::settle(std::move(probe_lock), *probe);
    }
    outstanding->fetch_sub(1);
  }).detach();
  std::thread([probe, deadline = deadline_] {
    std::unique_lock probe_lock(probe->mu);
    if (probe->settled_cv.wait_until(probe_lock, probe->started + deadline, [&] { return probe->settled; })) return;
    Probe::settle(std::move(probe_lock), *probe);
  }).detach();
  return probe;
}

std::optional<std::string> ReadinessCheck::not_ready() {
  if (shutdown_requested()) return "shutting down";
  auto probe = current_probe();
  std::unique_lock lock(probe->mu);
  // Each check waits at most the deadline from its own start.
  probe->settled_cv.wait_for(lock, deadline_, [&] { return probe->settled; });
  if (!probe->done) return fmt::format("database did not answer within {} ms", deadline_.count());
  return probe->failure;
}

void ReadinessCheck::when_settled(std::function<void()> then) {
  if (shutdown_requested()) return then();
  auto probe = current_probe();
  std::unique_lock lock(probe->mu);
  if (!probe->settled) return probe->waiters.push_back(std::move(then));
  lock.unlock();
  then();
}

}  // namespace nd::services
