#pragma once
// Whether the process should be sent work: not once shutdown has begun, and
// only while a pooled database connection answers within the deadline that
// its server is not in recovery (a standby refuses writes). A check that
// finds a query younger than the deadline still running waits for that one
// instead of adding another; an older one is left to end on its own (its
// connection's time-outs bound it) and a new one asked, at most
// kMaxOutstanding at once, so a hanging database cannot pile up threads.

#include <atomic>
#include <chrono>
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

  // Empty when ready; otherwise why not, on one line.
  std::optional<std::string> not_ready();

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
