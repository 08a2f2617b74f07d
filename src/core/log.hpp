#pragma once
// The process log (standard error, "2006/01/02 15:04:05 " prefix) and the
// line streams on standard output (request log, access log, statement log).
// Every line is written whole and flushed at once, from any thread.

#include <string_view>

#include <fmt/format.h>

namespace nd::log {

// Sends a line to the process log on standard error.
void write_process(std::string_view message);
// Sends one line (a line feed is added) to standard output.
void write_stdout(std::string_view line);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write_process(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1.
[[noreturn]] void fatal_line(std::string_view message);

template <class... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  fatal_line(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  write_stdout(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace nd::log
