/*
 * Converts between C++ values and the database's text form. The *_param functions write a value as
 * parameter text and set whether the log quotes it; the FieldCodec decoders read a cell back,
 * numbers through parse_number and times through parse_timestamp. NULL is handled before any
 * parsing and gives the type's zero or empty value, and text that does not fit a number, boolean
 * or time comes back as an error.
 */
#include "database/value.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace nd::database {
namespace {

constexpr unsigned kByteaOid = 17;

// The number must fill the whole cell and fit T: "12abc" stops early and fails, as does a value
// out of range. On failure out may already hold the leading part, here 12.
template <class T>
Status parse_number(const Cell& c, T& out, const char* what) {
  if (c.null) {
    out = T{};
    return ok();
  }
  const char* end = c.text.data() + c.text.size();
  auto [ptr, ec] = std::from_chars(c.text.data(), end, out);
  if (ec != std::errc{} || ptr != end) return failf("cannot read \"{}\" as {}", c.text, what);
  return ok();
}

// Reads exactly `n` digits at text[pos].
bool digits(std::string_view text, std::size_t& pos, std::size_t n, int& out) {
  // pos moves only on success, while out may be left with part of a number. Callers keep n small
  // enough for int.
  if (pos + n > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = text[pos + i];
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  pos += n;
  return true;
}

// Quoting each element keeps commas, braces, an empty text or the word NULL from being read as
// array syntax. Only the quote and the backslash need escaping inside.
void append_array_element(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

ColumnValue column_value(const Cell& cell) {
  if (cell.null) return std::monostate{};
  if (cell.type_oid == kByteaOid) {
    Bytes bytes;
    // Bytes that fail to decode are not reported here; the cell falls through and is delivered as
    // its raw text.
    if (FieldCodec<Bytes>::decode(cell, bytes)) return bytes;
  }
  return std::string(cell.text);
}

Param text_param(std::string_view s) { return Param{std::string(s), true}; }
Param integer_param(std::int64_t v) { return Param{std::to_string(v), false}; }
Param unsigned_param(std::uint64_t v) { return Param{std::to_string(v), false}; }

Param real_param(double v) {
  // These have no bare numeric literal, so they are marked as quoted and spelled as PostgreSQL
  // reads them.
  if (std::isnan(v)) return Param{"NaN", true};
  if (std::isinf(v)) return Param{v > 0 ? "Infinity" : "-Infinity", true};
  // With no precision given, fmt writes the shortest text that reads back as the same double, such
  // as 0.1.
  return Param{fmt::format("{}", v), false};
}

Param bool_param(bool v) { return Param{v ? "true" : "false", false}; }
Param timestamp_param(const Timestamp& t) { return Param{rfc3339(t), true}; }

Param bytes_param(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + b.size() * 2);
  for (std::uint8_t byte : b) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return Param{std::move(text), true};
}

Param array_param(const std::vector<std::int64_t>& items) {
  // The outer doubled braces are fmt's escape for literal ones: 1, 2, 3 gives {1,2,3} and an empty
  // vector gives {}.
  return Param{fmt::format("{{{}}}", fmt::join(items, ",")), true};
}

Param array_param(const std::vector<std::uint64_t>& items) {
  return Param{fmt::format("{{{}}}", fmt::join(items, ",")), true};
}

Param array_param(const std::vector<std::string>& items) {
  std::string text = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    append_array_element(text, items[i]);
  }
  text += '}';
  return Param{std::move(text), true};
}

Result<Timestamp> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return failf("cannot read \"{}\" as a time", text); };
  std::size_t pos = 0;
  // The year may have more than four digits, but not more than six (the
  // server's last year is 294276), so reading them cannot overflow int.
  std::size_t year_end = text.find('-', 1);
  // The search for the dash starts at index 1, so year_end is also the number of year digits.
  // Texts without such a dash, such as infinity, are rejected here.
  if (year_end == std::string_view::npos || year_end < 4 || year_end > 6) return bad();
  int y = 0;
  if (!digits(text, pos, year_end, y)) return bad();
  // std::chrono::year stops at 32767; a later year would wrap to a wrong date.
  if (y > static_cast<int>(year::max())) return bad();
  int mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (text[pos++] != '-' || !digits(text, pos, 2, mo) || pos >= text.size() || text[pos++] != '-' ||
      !digits(text, pos, 2, d))
    return bad();
  std::int64_t nanos = 0;
  // A bare date skips this block and keeps midnight.
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    ++pos;
    if (!digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, mi) ||
        pos >= text.size() || text[pos++] != ':' || !digits(text, pos, 2, s))
      return bad();
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // The first decimal is worth 100,000,000 ns, so .5 gives 500,000,000. After nine digits
      // scale reaches 0 and further digits are read but add nothing.
      std::int64_t scale = 100'000'000;
      std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        nanos += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return bad();
    }
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!digits(text, pos, 2, oh)) return bad();
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!digits(text, pos, 2, om)) return bad();
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!digits(text, pos, 2, os)) return bad();
      }
    }
    // The sign covers all parts: -03:30 gives -(10800 + 1800) = -12600 seconds.
    offset = sign * (oh * 3600 + om * 60 + os);
  } else if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  }
  bool bc = false;
  if (text.substr(pos) == " BC") {
    bc = true;
    pos = text.size();
  }
  if (pos != text.size()) return bad();
  // There is no year 0 in the BC count, but chrono has one: 1 BC is year 0 and 44 BC is year -43.
  year_month_day ymd{year{bc ? 1 - y : y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() turns down dates such as 30 February before the day count is taken. Second 60 is let
  // through and runs into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // In 64 bits: the day count times 86400 leaves int range past 2038.
  std::int64_t local = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
  // Subtracting the offset gives UTC: 09:30:15+02 is stored as 07:30:15, with 7200 kept beside it.
  return Timestamp{local - offset, static_cast<std::int32_t>(nanos), offset};
}

Status FieldCodec<std::string>::decode(const Cell& c, std::string& out) {
  out.assign(c.null ? std::string_view{} : c.text);
  return ok();
}

Status FieldCodec<std::int64_t>::decode(const Cell& c, std::int64_t& out) { return parse_number(c, out, "an integer"); }

Status FieldCodec<std::uint64_t>::decode(const Cell& c, std::uint64_t& out) {
  return parse_number(c, out, "an unsigned integer");
}

Status FieldCodec<double>::decode(const Cell& c, double& out) { return parse_number(c, out, "a number"); }

Status FieldCodec<bool>::decode(const Cell& c, bool& out) {
  if (c.null || c.text == "f" || c.text == "false") {
    out = false;
  } else if (c.text == "t" || c.text == "true") {
    out = true;
  } else {
    return failf("cannot read \"{}\" as a boolean", c.text);
  }
  return ok();
}

Status FieldCodec<Timestamp>::decode(const Cell& c, Timestamp& out) {
  if (c.null) {
    out = Timestamp{};
    return ok();
  }
  // The result is parsed apart from out, so a failure leaves the caller's value unchanged.
  auto t = parse_timestamp(c.text);
  if (!t) return std::unexpected(t.error());
  out = *t;
  return ok();
}

Status FieldCodec<Bytes>::decode(const Cell& c, Bytes& out) {
  out.clear();
  if (c.null) return ok();
  std::string_view t = c.text;
  // Without the \x prefix the text's own characters are taken as the bytes.
  if (!t.starts_with("\\x")) {
    out.assign(t.begin(), t.end());
    return ok();
  }
  t.remove_prefix(2);
  if (t.size() % 2 != 0) return fail("cannot read bytes: odd hex length");
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    int hi = hex_value(t[i]), lo = hex_value(t[i + 1]);
    // Bytes decoded before a bad digit stay in out, so its content counts only when the status is
    // ok.
    if (hi < 0 || lo < 0) return fail("cannot read bytes: bad hex digit");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return ok();
}

}  // namespace nd::database
