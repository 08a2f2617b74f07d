#pragma once
// The crawl's deliberate pauses. Production sleeps for real; tests hand in
// a sleeper that records the requested pauses and returns at once.

#include <chrono>
#include <functional>

namespace nd::scraper {

enum class PauseKind {
  listing,  // before converting a retained listing (500-999 ms)
  page,     // before a page's work, holding a slot (250-749 ms)
  launch,   // between starting two page workers (100 ms)
  rate,     // the request-rate tracker's adaptive pause
};

using Sleeper = std::function<void(PauseKind, std::chrono::nanoseconds)>;

// Sleeps the calling thread for the given time.
Sleeper real_sleeper();

// min plus a whole number of milliseconds drawn uniformly from
// [0, spread); safe to call from many threads at once.
std::chrono::milliseconds random_pause(std::chrono::milliseconds min, std::chrono::milliseconds spread);

}  // namespace nd::scraper
