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

std::chrono::nanoseconds maxDuration(std::chrono::nanoseconds a, std::chrono::nanoseconds b) { return a > b ? a : b; }

RateLimitTracker::RateLimitTracker(Clock clock_, Pause pause_)
    : clock(clock_ ? std::move(clock_) : Clock([] { return std::chrono::steady_clock::now(); })),
      pause(pause_ ? std::move(pause_) : Pause([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); })) {
  windows.reserve(kKeptWindows + 1);
  currentWindowStart = clock();
}

std::unique_ptr<RateLimitTracker> NewRateLimitTracker(RateLimitTracker::Clock clock, RateLimitTracker::Pause pause) {
  return std::make_unique<RateLimitTracker>(std::move(clock), std::move(pause));
}

void RateLimitTracker::AddRequest(std::string_view /*endpoint*/) {
  std::lock_guard lock(mu);
  auto now = clock();
  if (now - currentWindowStart >= windowDuration) {
    windows.push_back(currentCount);
    if (windows.size() > kKeptWindows) windows.erase(windows.begin());
    std::int64_t total = std::accumulate(windows.begin(), windows.end(), std::int64_t{0});
    nd::log::info("Window complete - Total requests in last minute: {}", total);
    if (total > kRaiseAbove) {
      sleepTime += kStep;
    } else if (total < kLowerBelow) {
      sleepTime = maxDuration(sleepTime - kStep, std::chrono::nanoseconds::zero());
    }
    currentCount = 0;
    currentWindowStart = now;  // the next window starts with this request
  }
  ++currentCount;
}

void RateLimitTracker::Sleep() {
  std::chrono::nanoseconds sleepDuration;
  {
    std::lock_guard lock(mu);
    sleepDuration = sleepTime;
  }
  if (sleepDuration > std::chrono::nanoseconds::zero()) pause(sleepDuration);
}

std::pair<std::int64_t, std::chrono::nanoseconds> RateLimitTracker::GetCurrentRate() const {
  std::lock_guard lock(mu);
  return {currentCount + std::accumulate(windows.begin(), windows.end(), std::int64_t{0}), sleepTime};
}

}  // namespace nd::scraper
