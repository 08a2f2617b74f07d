/*
 * Adapts the pause between requests to how many were made lately. AddRequest counts and, when a
 * window closes, moves the pause by one step; Sleep then waits it. One mutex guards the counts and
 * the pause, so threads can share a tracker.
 */
#include "scraper/ratelimit.hpp"

#include <numeric>
#include <thread>

#include "core/log.hpp"

namespace nd::scraper {
namespace {

constexpr std::size_t kKeptWindows = 4;
constexpr std::int64_t kRaiseAbove = 45;
constexpr std::int64_t kLowerBelow = 40;
constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(100);

}  // namespace

std::chrono::nanoseconds max_duration(std::chrono::nanoseconds a, std::chrono::nanoseconds b) { return a > b ? a : b; }

RateLimitTracker::RateLimitTracker(Clock clock, Pause pause)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      pause_(pause ? std::move(pause) : Pause([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })) {
  windows_.reserve(kKeptWindows + 1);
  current_window_start_ = clock_();
}

std::unique_ptr<RateLimitTracker> NewRateLimitTracker(RateLimitTracker::Clock clock, RateLimitTracker::Pause pause) {
  return std::make_unique<RateLimitTracker>(std::move(clock), std::move(pause));
}

void RateLimitTracker::AddRequest(std::string_view /*endpoint*/) {
  std::lock_guard lock(mu_);
  auto now = clock_();
  // However long the gap since the last request, one window closes: after 60 quiet seconds a
  // single count is pushed.
  if (now - current_window_start_ >= kWindowDuration) {
    windows_.push_back(current_count_);
    if (windows_.size() > kKeptWindows) windows_.erase(windows_.begin());
    std::int64_t total = std::accumulate(windows_.begin(), windows_.end(), std::int64_t{0});
    nd::log::info("Window complete - Total requests in last minute: {}", total);
    // Closed counts of 10, 12, 11 and 14 sum to 47, so the pause grows by 100 ms. Sums from 40 to
    // 45 leave it unchanged, which keeps it from swinging at every window.
    if (total > kRaiseAbove) {
      sleep_time_ += kStep;
    } else if (total < kLowerBelow) {
      sleep_time_ = max_duration(sleep_time_ - kStep, std::chrono::nanoseconds::zero());
    }
    current_count_ = 0;
    current_window_start_ = now;  // the next window starts with this request
  }
  ++current_count_;
}

void RateLimitTracker::Sleep() {
  std::chrono::nanoseconds duration;
  {
    std::lock_guard lock(mu_);
    duration = sleep_time_;
  }
  // Waiting happens outside the lock, so other threads can go on counting meanwhile.
  if (duration > std::chrono::nanoseconds::zero()) pause_(duration);
}

std::pair<std::int64_t, std::chrono::nanoseconds> RateLimitTracker::GetCurrentRate() const {
  std::lock_guard lock(mu_);
  return {current_count_ + std::accumulate(windows_.begin(), windows_.end(), std::int64_t{0}), sleep_time_};
}

}  // namespace nd::scraper
