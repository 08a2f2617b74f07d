#pragma once
// Captures the process log (standard error) while in scope, so tests can
// look for the lines a component writes. Restores standard error on exit.

#include <string>
#include <string_view>

namespace nd::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const;
  // True when some line ends with the given message (after the date prefix).
  bool has_line(std::string_view message) const;

 private:
  int saved_fd_ = -1;
  std::string path_;
};

}  // namespace nd::test
