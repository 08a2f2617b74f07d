#pragma once
// Stands in for the crawl's real pauses: records each requested pause and
// returns at once, so tests run fast and can check the production values.

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "scraper/pacing.hpp"

namespace nd::test {

class RecordingSleeper {
 public:
  scraper::Sleeper fn() {
    return [this](scraper::PauseKind kind, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu_);
      pauses_.emplace_back(kind, d);
    };
  }

  std::vector<std::chrono::nanoseconds> of(scraper::PauseKind kind) {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& [k, d] : pauses_) {
      if (k == kind) out.push_back(d);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<scraper::PauseKind, std::chrono::nanoseconds>> pauses_;
};

}  // namespace nd::test
