#pragma once
// Paces marketplace requests. Requests are counted in windows of 15 s; a
// window closes only when a request arrives after it has run its length.
// When a window closes, the last four closed windows (about a minute) are
// summed: above 45 requests the pause before each request grows by 100 ms,
// below 40 it shrinks by 100 ms, never below zero. One tracker serves every
// crawl of the process, so concurrent crawls share the pause.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace nd::scraper {

class RateLimitTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Pause = std::function<void(std::chrono::nanoseconds)>;

  // clock and pause default to the steady clock and a real sleep.
  explicit RateLimitTracker(Clock clock = {}, Pause pause = {});

  // Counts one request; may close the open window and adjust the pause.
  // The label names the request and is not recorded.
  void AddRequest(std::string_view endpoint);
  // Waits the current pause; the lock is held only to read it.
  void Sleep();
  // The requests of the open window plus those of the kept windows, and
  // the current pause.
  std::pair<std::int64_t, std::chrono::nanoseconds> GetCurrentRate() const;

 private:
  static constexpr std::chrono::nanoseconds kWindowDuration = std::chrono::seconds(15);

  mutable std::mutex mu_;
  std::vector<std::int64_t> windows_;  // counts of closed windows, oldest first
  std::chrono::steady_clock::time_point current_window_start_;
  std::int64_t current_count_ = 0;
  std::chrono::nanoseconds sleep_time_{0};
  Clock clock_;
  Pause pause_;
};

std::unique_ptr<RateLimitTracker> NewRateLimitTracker(RateLimitTracker::Clock clock = {},
                                                      RateLimitTracker::Pause pause = {});

std::chrono::nanoseconds max_duration(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

}  // namespace nd::scraper
