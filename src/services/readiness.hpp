#pragma once
// Whether the process should be sent work: not once shutdown has begun, and
// only while a pooled database connection answers within the deadline that
// its server is not in recovery (a standby refuses writes). A check that
// finds a query younger than the deadline still running waits for that one
// instead of adding another; an older one is left to end on its own (its
// connection's time-outs bound it) and a new one asked, at most
// kMaxOutstanding at once, so a hanging database cannot pile up threads. A
// query that finished, or passed its deadline, within the last deadline
// still answers, so a check that first waited for it without blocking
// (when_settled) reads its answer.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nd::database {
class DB;
}

namespace nd::services {

class ReadinessCheck {
 public:
  ReadinessCheck(std::shared_ptr<database::DB> db, std::chrono::milliseconds deadline);

  // Empty when ready; otherwise why not, on one line. Waits for the query
  // at most the deadline.
  std::optional<std::string> not_ready();
  // Calls `then` (at once, or later from another thread) when not_ready()
  // can answer without waiting: the query in flight, started if none is,
  // has finished or passed its deadline.
  void when_settled(std::function<void()> then);

 private:
  struct Probe;
  std::shared_ptr<Probe> current_probe();

  static constexpr int kMaxOutstanding = 4;

  std::shared_ptr<database::DB> db_;
  const std::chrono::milliseconds deadline_;
  std::shared_ptr<std::atomic<int>> outstanding_;  // shared with the detached queries
  std::mutex mu_;
  std::shared_ptr<Probe> running_;
};

}  // namespace nd::services
