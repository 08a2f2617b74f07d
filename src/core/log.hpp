#pragma once
// The process log (standard error, "2006/01/02 15:04:05 " prefix) and the
// line streams on standard output (request log, access log, statement log).
// Every line is written whole and flushed at once, from any thread.
//
// Text arguments of info, fatal and out may come from outside (a seller
// name, a search term, an error that quotes one): their control characters
// are escaped (core/log_field.hpp), so they cannot start a line of their
// own or reach a terminal as escape sequences. The format text is ours and
// may break a line on purpose. Lines given to write_stdout are escaped
// whole: each is one line of a line stream.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/log_field.hpp"

namespace nd::log {

// Sends a line to the process log on standard error, as given.
void write_process(std::string_view message);
// Sends one line (a line feed is added) to standard output; control
// characters in it are escaped.
void write_stdout(std::string_view line);

namespace detail {

// A text argument with its control characters escaped; anything else as is.
template <class T>
decltype(auto) safe(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return escape_controls(std::string_view(value));
  } else {
    return (value);
  }
}

// The format text was checked against the arguments at compile time.
template <class... Args>
std::string format_safe(fmt::string_view checked_format, const Args&... args) {
  return fmt::vformat(checked_format, fmt::make_format_args(safe(args)...));
}

}  // namespace detail

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write_process(detail::format_safe(static_cast<fmt::string_view>(f), args...));
}

// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal_line(std::string_view message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatal_line(detail::format_safe(static_cast<fmt::string_view>(f), args...));
}

template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  write_stdout(detail::format_safe(static_cast<fmt::string_view>(f), args...));
}

}  // namespace nd::log
