#pragma once
// A point in time with the zone offset it is shown in. Default-constructed
// it is the zero time, 0001-01-01T00:00:00Z, which is what a record's time
// field holds until it is set or loaded.

#include <chrono>
#include <cstdint>
#include <string>

namespace nd {

struct Timestamp {
  static constexpr std::int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  std::int64_t unix_seconds = kZeroSeconds;
  std::int32_t nanos = 0;           // 0..999'999'999
  std::int32_t offset_seconds = 0;  // east of UTC

  bool is_zero() const { return unix_seconds == kZeroSeconds && nanos == 0; }

  static Timestamp from_unix_nanos(std::int64_t ns, std::int32_t offset_seconds = 0);
  static Timestamp from_sys(std::chrono::system_clock::time_point tp, std::int32_t offset_seconds = 0);
  // The current time in the server's local zone.
  static Timestamp now_local();
  // Midnight UTC of a calendar day.
  static Timestamp utc_date(int year, unsigned month, unsigned day);

  std::chrono::system_clock::time_point to_sys() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 with the value's zone ("Z" for UTC), fractional seconds only
// when non-zero and without trailing zeros. No surrounding quotes.
std::string rfc3339(const Timestamp& t);

// RFC 1123 ("Mon, 01 Jul 2024 09:30:15 UTC") with the given zone name.
std::string rfc1123(const Timestamp& t, const std::string& zone_abbrev);
// RFC 1123 of a system time in the server's local zone.
std::string rfc1123_local(std::chrono::system_clock::time_point tp);

// The local calendar day as 2024-07-01.
std::string local_date_text(std::chrono::system_clock::time_point tp);

}  // namespace nd
