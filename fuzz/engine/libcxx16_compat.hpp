#pragma once
// Forced into every file of the fuzz build: libc++ 16 has no floating-point
// std::from_chars, which the database value codecs use. This stand-in reads
// the same plain decimal forms through strtod in the C locale.

#include <cerrno>
#include <cmath>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>

#include <locale.h>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
namespace std {
inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format = chars_format::general) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  std::string copy(first, last);
  if (copy.empty() || copy[0] == ' ' || copy[0] == '+' || copy[0] == '\t' || copy[0] == '\n') {
    return {first, errc::invalid_argument};
  }
  char* end = nullptr;
  errno = 0;
  double parsed = strtod_l(copy.c_str(), &end, c_locale);
  if (end == copy.c_str()) return {first, errc::invalid_argument};
  const char* stop = first + (end - copy.c_str());
  // strtod also reports ERANGE for a subnormal result; std::from_chars
  // reads those, and refuses only what rounds to zero or overflows.
  if (errno == ERANGE && (parsed == 0 || parsed == HUGE_VAL || parsed == -HUGE_VAL)) {
    return {stop, errc::result_out_of_range};
  }
  value = parsed;
  return {stop, errc{}};
}
}  // namespace std
#endif
