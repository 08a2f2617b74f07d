#include "http/adaptive_limit.hpp"

#include <algorithm>
#include <cmath>

namespace nd::http {

AdaptiveLimit::AdaptiveLimit(AdaptiveLimitOptions options) : options_(options) {
  options_.min = std::max(1, options_.min);
  options_.max = std::max(options_.min, options_.max);
  options_.window = std::max(1, options_.window);
  options_.baseline_windows = std::max(1, options_.baseline_windows);
  limit_ = std::clamp(options_.initial, options_.min, options_.max);
}

void AdaptiveLimit::observe(std::chrono::microseconds latency, int running) {
  latency_sum_ += std::chrono::duration<double>(latency).count();
  most_running_ = std::max(most_running_, running);
  if (++samples_ >= options_.window) close_window();
}

void AdaptiveLimit::close_window() {
  recent_ = latency_sum_ / samples_;
  const bool tested = most_running_ * 2 >= limit();
  samples_ = 0;
  latency_sum_ = 0;
  most_running_ = 0;
  if (baseline_ == 0) {
    baseline_ = recent_;
  } else if (recent_ < baseline_) {
    // Faster than the baseline: closer to the no-load latency it stands for.
    baseline_ += (recent_ - baseline_) / 2;
  } else {
    // Slower: the work may have become heavier for good; the baseline
    // follows, but too slowly to follow a stall.
    baseline_ += (recent_ - baseline_) / options_.baseline_windows;
  }
  // A lane that never came near its limit says nothing about a higher one.
  if (!tested || recent_ <= 0) return;
  const double gradient = std::clamp(options_.tolerance * baseline_ / recent_, 0.5, 1.0);
  const double target = limit_ * gradient + std::sqrt(limit_);
  const double next = std::clamp(limit_ + (target - limit_) * options_.smoothing, double(options_.min),
                                 double(options_.max));
  const int before = limit();
  limit_ = next;
  if (limit() > before) ++increases_;
  if (limit() < before) ++decreases_;
}

}  // namespace nd::http
