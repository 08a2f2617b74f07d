#pragma once
// How many requests of one lane may run at once, learnt from their
// latency: while a window of requests finishes near the lane's no-load
// latency the limit grows, and when the window's latency climbs well above
// it (the CPUs are saturated, the database stalls) the limit shrinks, so
// that the extra requests wait in the queue, or are refused, rather than
// slow down every request already running. A gradient controller: each
// window, limit = limit * gradient + sqrt(limit), with gradient =
// tolerance * baseline / recent clamped to [0.5, 1], smoothed and kept
// within the bounds (the sqrt(limit) allowance keeps it at 4 or above when
// the bounds allow). The baseline stands for the no-load latency: it falls
// quickly to a faster window's latency and rises only slowly, over
// hundreds of windows, so a stall does not become the new normal but work
// that has become heavier for good eventually does. Not thread-safe: the worker
// pool calls it under its lock. No clock: it is fed the durations.

#include <chrono>
#include <cstdint>

namespace nd::http {

struct AdaptiveLimitOptions {
  int min = 1;
  int max = 1;
  int initial = 1;  // clamped to [min, max]
  // Requests per window; the limit moves once per window.
  int window = 10;
  // Windows over which the baseline follows a latency that stays higher.
  int baseline_windows = 500;
  // How far above the baseline a window's latency may climb before the
  // limit shrinks.
  double tolerance = 1.5;
  // Share of each step taken at once.
  double smoothing = 0.2;
};

// A limit's state, for metrics.
struct LimitStats {
  int limit = 0;
  int min = 0;
  int max = 0;
  double recent_latency = 0;  // seconds
  double baseline_latency = 0;
  std::uint64_t increases = 0;
  std::uint64_t decreases = 0;
};

class AdaptiveLimit {
 public:
  explicit AdaptiveLimit(AdaptiveLimitOptions options);

  // One finished request: how long it ran, and how many of the lane's
  // requests ran (itself included) when it started.
  void observe(std::chrono::microseconds latency, int running);

  int limit() const { return static_cast<int>(limit_); }
  int min() const { return options_.min; }
  int max() const { return options_.max; }
  // Seconds; 0 before the first window.
  double recent_latency() const { return recent_; }
  double baseline_latency() const { return baseline_; }
  // Windows after which the limit (as a whole number) rose, or fell.
  std::uint64_t increases() const { return increases_; }
  std::uint64_t decreases() const { return decreases_; }
  LimitStats stats() const {
    return {limit(), options_.min, options_.max, recent_, baseline_, increases_, decreases_};
  }

 private:
  void close_window();

  AdaptiveLimitOptions options_;
  double limit_;
  double recent_ = 0;
  double baseline_ = 0;
  // The window being filled.
  int samples_ = 0;
  double latency_sum_ = 0;
  int most_running_ = 0;
  std::uint64_t increases_ = 0;
  std::uint64_t decreases_ = 0;
};

}  // namespace nd::http
