/*
 * Reads a file through one descriptor in 8 KiB pieces until read() reports its end, trying again
 * when a signal interrupts it.
 */
#include "core/file_text.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace nd {

std::expected<std::string, FileFailure> read_file_text(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileFailure{"open", errno});
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(FileFailure{"read", err});
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace nd
