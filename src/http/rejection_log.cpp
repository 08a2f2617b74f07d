/*
 * Decides under a lock whether a line is written or merely counted, and logs after releasing it,
 * so the mutex is not held during output.
 */
#include "http/rejection_log.hpp"

#include <utility>

#include "core/log.hpp"

namespace nd::http {

void RejectionLog::write(std::string_view what) {
  std::uint64_t held_back = 0;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    // A zero last_ means nothing was written yet, so the first line passes whatever the clock
    // reads.
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
      ++held_back_;
      return;
    }
    last_ = now;
    held_back = std::exchange(held_back_, 0);
  }
  if (held_back > 0) {
    log::info("[http] overloaded: {} ({} more since the last such line)", what, held_back);
  } else {
    log::info("[http] overloaded: {}", what);
  }
}

}  // namespace nd::http
