/*
 * Picks the largest unit that fits, from nanoseconds up to hours, and formats the unsigned
 * magnitude, putting the sign back last.
 */
#include "core/duration_text.hpp"

#include <cstdint>

namespace nd {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string with_fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros to_string drops: v = 1050 with prec 3 leaves 50, padded to "050"
    // and trimmed to "05", which gives "1.05".
    digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Adding 1 before negating keeps the smallest int64 value from overflowing.
  std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = with_fraction(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = with_fraction(u, 6) + "ms";
  } else {
    std::uint64_t secs_ns = u % 60'000'000'000ULL;
    std::uint64_t minutes_total = u / 60'000'000'000ULL;
    out = with_fraction(secs_ns, 9) + "s";
    // Once there are hours, minutes are written even when zero: 3600 seconds give "1h0m0s".
    if (minutes_total > 0) {
      std::uint64_t hours = minutes_total / 60;
      out = std::to_string(minutes_total % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace nd
