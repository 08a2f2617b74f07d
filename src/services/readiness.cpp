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

}  // namespace

// One trivial query on its own thread, and a second thread that settles
// its waiters at the deadline if the query has not answered by then.
struct ReadinessCheck::Probe {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable done_cv;
  Clock::time_point started = Clock::now();
  Clock::time_point finished;
  bool done = false;
  bool settled = false;  // done, or past the deadline
  std::optional<std::string> failure;
  std::vector<std::function<void()>> waiters;

  // Marks the probe settled and calls its waiters (outside the lock).
  static void settle(std::unique_lock<std::mutex> lock, Probe& probe) {
    probe.settled = true;
    auto waiters = std::move(probe.waiters);
    probe.waiters.clear();
    lock.unlock();
    for (auto& then : waiters) then();
  }
};

ReadinessCheck::ReadinessCheck(std::shared_ptr<database::DB> db, std::chrono::milliseconds deadline)
    : db_(std::move(db)), deadline_(deadline) {}

std::shared_ptr<ReadinessCheck::Probe> ReadinessCheck::current_probe() {
  std::lock_guard lock(mu_);
  if (running_) {
    std::lock_guard probe_lock(running_->mu);
    if (!running_->done || Probe::Clock::now() - running_->finished < deadline_) return running_;
  }
  auto probe = std::make_shared<Probe>();
  running_ = probe;
  std::thread([db = db_, probe] {
    std::optional<std::string> failure;
    try {
      auto rows = db->run(database::Statement{"SELECT 1", {}, false, "readiness_check"});
      if (!rows) failure = "database unavailable: " + one_line(rows.error().message());
    } catch (const std::exception& e) {
      failure = "database unavailable: " + one_line(e.what());
    }
    std::unique_lock probe_lock(probe->mu);
    probe->failure = std::move(failure);
    probe->done = true;
    probe->finished = Probe::Clock::now();
    probe->done_cv.notify_all();
    Probe::settle(std::move(probe_lock), *probe);
  }).detach();
  std::thread([probe, deadline = deadline_] {
    std::unique_lock probe_lock(probe->mu);
    if (probe->done_cv.wait_until(probe_lock, probe->started + deadline, [&] { return probe->done; })) return;
    Probe::settle(std::move(probe_lock), *probe);
  }).detach();
  return probe;
}

std::optional<std::string> ReadinessCheck::not_ready() {
  if (shutdown_requested()) return "shutting down";
  auto probe = current_probe();
  std::unique_lock lock(probe->mu);
  if (!probe->done_cv.wait_until(lock, probe->started + deadline_, [&] { return probe->done; })) {
    return fmt::format("database did not answer within {} ms", deadline_.count());
  }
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
