#pragma once
// Whether the process should be sent work: not once shutdown has begun, and
// only while a pooled database connection answers a trivial query within
// the deadline. At most one query is outstanding at a time: a check that
// finds one still running waits for that one instead of adding another, so
// a hanging database cannot pile up threads.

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

  std::shared_ptr<database::DB> db_;
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;
  std::shared_ptr<Probe> running_;
};

}  // namespace nd::services
