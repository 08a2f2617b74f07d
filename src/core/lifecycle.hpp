#pragma once
// Process-wide shutdown state: set once a stop signal arrives, read by
// readiness (which then answers 503 so load balancers send no new work)
// and by long work that should stop at its next safe point.

#include <atomic>

namespace nd {

inline std::atomic<bool>& shutdown_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

inline void request_shutdown() { shutdown_flag().store(true, std::memory_order_relaxed); }
inline bool shutdown_requested() { return shutdown_flag().load(std::memory_order_relaxed); }

}  // namespace nd
