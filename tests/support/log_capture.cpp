/*
 * Redirects the standard error descriptor itself to a temporary file, so output is caught
 * whichever stream or thread wrote it; text reads the file back by its path.
 */
#include "support/log_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace nd::test {

LogCapture::LogCapture() {
  char name[] = "/tmp/nd-log-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot create a log capture file");
  path_ = name;
  // Text still buffered belongs to the old standard error and is pushed out before the switch.
  std::fflush(stderr);
  saved_fd_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  // Flushed first so that buffered text does not land on the restored descriptor.
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::unlink(path_.c_str());
}

std::string LogCapture::text() const {
  std::fflush(stderr);
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool LogCapture::has_line(std::string_view message) const {
  std::istringstream lines(text());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.ends_with(message)) return true;
  }
  return false;
}

}  // namespace nd::test
