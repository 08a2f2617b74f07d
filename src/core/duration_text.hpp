#pragma once
#include <chrono>
#include <string>

namespace nd {

// Compact duration text: "0s", "1.5µs", "100ms", "1m1.5s", "1h2m3s".
// Used by the request log and the crawl statistics.
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace nd
