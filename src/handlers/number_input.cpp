/*
 * Converts text to integers and doubles, accepting a string only as a whole. The parsers check the
 * spelling before the library conversion, because from_chars stops quietly at the first foreign
 * character and strtod also takes leading spaces and hexadecimal. Unusable text gives nullopt,
 * never zero, and parse_ids drops such entries.
 */
#include "handlers/number_input.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include <locale.h>

#include "core/ascii.hpp"

namespace nd::handlers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using ascii::iequals;

std::size_t skip_digits(std::string_view s, std::size_t i) {
  while (i < s.size() && is_digit(s[i])) ++i;
  return i;
}

// digits [. digits] | . digits, then an optional exponent; nothing else.
bool is_decimal(std::string_view s) {
  std::size_t i = skip_digits(s, 0);
  // Counts digits on both sides of the point, so "5." and ".5" pass while "." alone fails.
  std::size_t digits = i;
  if (i < s.size() && s[i] == '.') {
    std::size_t after = skip_digits(s, i + 1);
    digits += after - (i + 1);
    i = after;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t end = skip_digits(s, i);
    // An exponent needs a digit of its own: "1e" and "1e+" are refused.
    if (end == i) return false;
    i = end;
  }
  return i == s.size();
}

// strtod in the C locale, whatever the process locale says.
locale_t c_locale() {
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return c;
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is stripped, so "+-5" fails the digit check and a lone "-" is caught as empty.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Out-of-range values end here: 9223372036854775808 gives nullopt, while -9223372036854775808
  // fits because its minus sign was left in number.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // Compares the whole text, not body, so a signed "-nan" falls through to is_decimal and is
  // refused.
  if (iequals(text, "nan")) return std::nan("");
  if (!is_decimal(body)) return std::nullopt;

  // strtod_l needs a terminating null, which a string_view does not promise.
  std::string copy(text);
  errno = 0;
  char* end = nullptr;
  double value = strtod_l(copy.c_str(), &end, c_locale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;  // overflow; underflow is kept
  return value;
}

std::vector<std::int64_t> parse_ids(const std::vector<std::string>& values) {
  std::vector<std::int64_t> ids;
  for (const std::string& value : values) {
    // The result can be shorter than the input, so positions need not match; order and duplicates
    // are kept.
    if (auto id = parse_integer(value)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace nd::handlers
