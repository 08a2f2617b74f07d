// Time stamps as the database sends them, and the durations the logs
// print. A parsed time written as RFC 3339 reads back as the same instant
// (when the form can show it: years 1-9999, offsets in whole minutes).

#include <chrono>
#include <cstring>

#include "core/duration_text.hpp"
#include "core/timestamp.hpp"
#include "database/value.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= sizeof(std::int64_t)) {
    std::int64_t ns = 0;
    std::memcpy(&ns, data, sizeof ns);
    nd::duration_text(std::chrono::nanoseconds(ns));
  }
  auto input = nd::fuzz::text(data, size);
  auto t = nd::database::parse_timestamp(input);
  if (!t) return 0;
  std::string written = nd::rfc3339(*t);
  nd::rfc1123(*t, "UTC");
  // In seconds: nanosecond time points do not reach far enough.
  auto local = std::chrono::floor<std::chrono::days>(
      std::chrono::sys_seconds(std::chrono::seconds(t->unix_seconds + t->offset_seconds)));
  int year = static_cast<int>(std::chrono::year_month_day(local).year());
  if (year < 1 || year > 9999 || t->offset_seconds % 60 != 0) return 0;
  auto back = nd::database::parse_timestamp(written);
  ND_FUZZ_EXPECT(back.has_value(), written);
  ND_FUZZ_EXPECT(back->unix_seconds == t->unix_seconds && back->nanos == t->nanos, written);
  return 0;
}
