/*
 * Reads and writes whole files over POSIX calls, turning errno into messages that name the
 * operation and the path. There are two ways to write: write_whole_file truncates and fills the
 * file in place, while replace_file fills a temporary file and renames it over the target. Both
 * send their data through write_all.
 */
#include "scraper/file_io.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/file_text.hpp"

namespace nd::scraper {
namespace {

// "open x: permission denied", lower-case like the rest of our messages.
std::unexpected<Error> os_error(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fail(fmt::format("{} {}: {}", op, path.string(), text));
}

Status write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  // write may take only part of the data: if 4096 of 10000 bytes go out, the view shrinks to the
  // remaining 5904 and the loop goes on.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

bool file_missing(const std::filesystem::path& path) {
  struct stat st;
  // errno means something only after stat has failed, hence the order of the two tests.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto content = read_file_text(path);
  if (!content) return os_error(content.error().op, path, content.error().err);
  return std::move(*content);
}

Status write_whole_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // mode applies only when open creates the file; an existing one keeps its permission bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return os_error("open", path, errno);
  Status written = write_all(fd, data, path);
  // The descriptor is closed in either case, but a close error is reported only if the write
  // succeeded, so the first failure is the one returned.
  if (::close(fd) != 0 && written) return os_error("close", path, errno);
  return written;
}

Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // The process ID separates processes and the counter separates calls within one, giving names
  // such as "x.json.tmp-4242-0". Staying in the same directory keeps the rename on one file
  // system.
  temp += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return os_error("open", temp, errno);
  Status written = write_all(fd, data, temp);
  // Synced before the rename, so that the new name does not come to stand for data that has not
  // reached the disk.
  if (written && ::fsync(fd) != 0) written = os_error("sync", temp, errno);
  if (::close(fd) != 0 && written) written = os_error("close", temp, errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error("rename", temp, errno);
  // After any failure the temporary file is removed and the target still has its old content.
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace nd::scraper
