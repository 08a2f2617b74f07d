/*
 * Converts between system times, Unix nanoseconds and Timestamps, and renders them as RFC 3339,
 * RFC 1123 or a plain date. The text functions share civil(), which applies the offset and splits
 * the result into calendar fields, so the offset has to be settled before formatting. The local
 * variants look it up for the instant being shown.
 */
#include "core/timestamp.hpp"

#include <ctime>

#include <fmt/format.h>

namespace nd {
namespace {

using namespace std::chrono;

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
  year_month_day ymd;
  hh_mm_ss<seconds> hms;
  weekday wd;
};

// Wall-clock fields of the instant shifted by its offset.
Civil civil(const Timestamp& t) {
  // Holds local wall time in a UTC type for the calendar arithmetic only; it is no longer the true
  // instant.
  sys_seconds local{seconds{t.unix_seconds + t.offset_seconds}};
  // Rounds towards the past, so the time of day is not negative before 1970: -1 second falls on
  // 1969-12-31 at 23:59:59.
  auto day = floor<days>(local);
  return {year_month_day{day}, hh_mm_ss<seconds>{local - day}, weekday{day}};
}

// Asks the C library for the zone rules in force at `secs`, so summer and winter instants can get
// different offsets.
std::int32_t local_offset(std::time_t secs, std::string* abbrev = nullptr) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (abbrev) *abbrev = tm.tm_zone ? tm.tm_zone : "UTC";
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

Timestamp Timestamp::from_unix_nanos(std::int64_t ns, std::int32_t offset) {
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates towards zero, so a negative remainder borrows a second: -1 ns gives 0 and
  // -1, which become -1 and 999'999'999. This keeps nanos in its range.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return {secs, static_cast<std::int32_t>(rem), offset};
}

Timestamp Timestamp::from_sys(system_clock::time_point tp, std::int32_t offset) {
  return from_unix_nanos(duration_cast<nanoseconds>(tp.time_since_epoch()).count(), offset);
}

Timestamp Timestamp::now_local() {
  auto now = system_clock::now();
  return from_sys(now, local_offset(system_clock::to_time_t(now)));
}

Timestamp Timestamp::utc_date(int y, unsigned m, unsigned d) {
  sys_days day{year{y} / month{m} / d};
  return {day.time_since_epoch().count() * 86400, 0, 0};
}

system_clock::time_point Timestamp::to_sys() const {
  // The cast is needed where the clock's tick is coarser than a nanosecond; finer digits are then
  // cut.
  return system_clock::time_point{duration_cast<system_clock::duration>(seconds{unix_seconds} + nanoseconds{nanos})};
}

namespace {

// The general form, for years outside 0-9999, odd fractions and offsets of
// a hundred hours or more.
std::string rfc3339_formatted(const Timestamp& t, const Civil& c) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.ymd.year()),
                                static_cast<unsigned>(c.ymd.month()), static_cast<unsigned>(c.ymd.day()),
                                c.hms.hours().count(), c.hms.minutes().count(), c.hms.seconds().count());
  if (t.nanos != 0) {
    // Padded to nine digits so that leading zeros count: 5'000'000 becomes "005000000", then
    // "005".
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Fills the field from the right, as % 10 yields the lowest digit first, pads with zeros and moves
// p past it: 7 in width 2 gives "07".
void put_digits(char*& p, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  p += width;
}

}  // namespace

// Written digit by digit: a page of listings writes 160 times, and the
// formatter's parsing made them a third of a search reply's CPU. Same text
// as rfc3339_formatted, which takes the rare shapes.
std::string rfc3339(const Timestamp& t) {
  Civil c = civil(t);
  const int year = static_cast<int>(c.ymd.year());
  // The sign is written on its own, so hours and minutes come from the magnitude: -12600 gives
  // "-03:30".
  const int off = t.offset_seconds < 0 ? -t.offset_seconds : t.offset_seconds;
  // These bounds make every field fit its fixed width, and the text fit buf: 19 characters to the
  // seconds, 10 of fraction and 6 of offset are 35 at most.
  if (year < 0 || year > 9999 || t.nanos < 0 || t.nanos >= 1'000'000'000 || off / 3600 >= 100) {
    return rfc3339_formatted(t, c);
  }
  char buf[40];
  char* p = buf;
  put_digits(p, static_cast<unsigned>(year), 4);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(c.ymd.month()), 2);
  *p++ = '-';
  put_digits(p, static_cast<unsigned>(c.ymd.day()), 2);
  *p++ = 'T';
  put_digits(p, static_cast<unsigned>(c.hms.hours().count()), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(c.hms.minutes().count()), 2);
  *p++ = ':';
  put_digits(p, static_cast<unsigned>(c.hms.seconds().count()), 2);
  if (t.nanos != 0) {
    *p++ = '.';
    // Marks the first fraction digit, where the trimming must stop; 120'000'000 is written in full
    // and cut back to "12".
    char* frac = p;
    put_digits(p, static_cast<unsigned>(t.nanos), 9);
    while (p > frac && p[-1] == '0') --p;
  }
  if (t.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offset_seconds < 0 ? '-' : '+';
    put_digits(p, static_cast<unsigned>(off / 3600), 2);
    *p++ = ':';
    put_digits(p, static_cast<unsigned>((off % 3600) / 60), 2);
  }
  return std::string(buf, p);
}

// The zone name is printed as given and not compared with the offset, so the caller must pass a
// matching pair.
std::string rfc1123(const Timestamp& t, const std::string& zone_abbrev) {
  Civil c = civil(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kWeekdays[c.wd.c_encoding()],
                     static_cast<unsigned>(c.ymd.day()), kMonths[static_cast<unsigned>(c.ymd.month()) - 1],
                     static_cast<int>(c.ymd.year()), c.hms.hours().count(), c.hms.minutes().count(),
                     c.hms.seconds().count(), zone_abbrev);
}

std::string rfc1123_local(system_clock::time_point tp) {
  std::string abbrev;
  // One lookup yields both offset and abbreviation, so the two agree.
  std::int32_t off = local_offset(system_clock::to_time_t(tp), &abbrev);
  return rfc1123(Timestamp::from_sys(tp, off), abbrev);
}

std::string local_date_text(system_clock::time_point tp) {
  // Uses the offset at tp, not the present one, so a day near midnight stays right across a clock
  // change.
  Timestamp t = Timestamp::from_sys(tp, local_offset(system_clock::to_time_t(tp)));
  Civil c = civil(t);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(c.ymd.year()), static_cast<unsigned>(c.ymd.month()),
                     static_cast<unsigned>(c.ymd.day()));
}

}  // namespace nd
