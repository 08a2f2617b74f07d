/*
 * Supplies the sleeper that really blocks the calling thread, whatever the kind of pause, and the
 * random lengths that callers pass to a sleeper.
 */
#include "scraper/pacing.hpp"

#include <random>
#include <thread>

namespace nd::scraper {

Sleeper real_sleeper() {
  return [](PauseKind, std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  };
}

std::chrono::milliseconds random_pause(std::chrono::milliseconds min, std::chrono::milliseconds spread) {
  // One generator per thread: no lock, no shared state.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the - 1; spread must be at least 1 ms, or the range would be
  // invalid.
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(0, spread.count() - 1);
  return min + std::chrono::milliseconds(draw(engine));
}

}  // namespace nd::scraper
