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

// One trivial query on its own thread; shared by every check that waits on it.
struct ReadinessCheck::Probe {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> failure;
};

ReadinessCheck::ReadinessCheck(std::shared_ptr<database::DB> db, std::chrono::milliseconds deadline)
    : db_(std::move(db)), deadline_(deadline) {}

std::shared_ptr<ReadinessCheck::Probe> ReadinessCheck::current_probe() {
  std::lock_guard lock(mu_);
  if (running_) {
    std::lock_guard probe_lock(running_->mu);
    if (!running_->done) return running_;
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
    std::lock_guard probe_lock(probe->mu);
    probe->failure = std::move(failure);
    probe->done = true;
    probe->done_cv.notify_all();
  }).detach();
  return probe;
}

std::optional<std::string> ReadinessCheck::not_ready() {
  if (shutdown_requested()) return "shutting down";
  auto probe = current_probe();
  std::unique_lock lock(probe->mu);
  if (!probe->done_cv.wait_for(lock, deadline_, [&] { return probe->done; })) {
    return fmt::format("database did not answer within {} ms", deadline_.count());
  }
  return probe->failure;
}

}  // namespace nd::services
