#include "services/readiness.hpp"

#include <condition_variable>
#include <thread>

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

// One query on its own thread; shared by the checks that come while it is
// young.
struct ReadinessCheck::Probe {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> failure;
};

namespace {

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

ReadinessCheck::ReadinessCheck(std::shared_ptr<database::DB> db, std::chrono::milliseconds deadline)
    : db_(std::move(db)), deadline_(deadline), outstanding_(std::make_shared<std::atomic<int>>(0)) {}

std::shared_ptr<ReadinessCheck::Probe> ReadinessCheck::current_probe() {
  std::lock_guard lock(mu_);
  if (running_) {
    std::lock_guard probe_lock(running_->mu);
    const bool young = std::chrono::steady_clock::now() - running_->started < deadline_;
    // One past its deadline is left to finish on its own: the next check
    // asks anew, so one hung connection cannot keep readiness down after
    // the database is back.
    if (!running_->done && (young || outstanding_->load() >= kMaxOutstanding)) return running_;
  }
  auto probe = std::make_shared<Probe>();
  running_ = probe;
  outstanding_->fetch_add(1);
  std::thread([db = db_, probe, outstanding = outstanding_] {
    std::optional<std::string> failure = ask_database(*db);
    {
      std::lock_guard probe_lock(probe->mu);
      probe->failure = std::move(failure);
      probe->done = true;
      probe->done_cv.notify_all();
    }
    outstanding->fetch_sub(1);
  }).detach();
  return probe;
}

std::optional<std::string> ReadinessCheck::not_ready() {
  if (shutdown_requested()) return "shutting down";
  auto probe = current_probe();
  std::unique_lock lock(probe->mu);
  // Each check waits at most the deadline from its own start.
  if (!probe->done_cv.wait_for(lock, deadline_, [&] { return probe->done; })) {
    return fmt::format("database did not answer within {} ms", deadline_.count());
  }
  return probe->failure;
}

}  // namespace nd::services
