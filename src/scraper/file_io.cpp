/*
 * Reads whole files and replaces them so that a reader sees either the old content or the new, not
 * a part of it. A replacement is written under a temporary name in the same folder, synced and
 * then renamed over the target. The temporary name carries the writer's process number, which lets
 * a later start recognise and remove what a killed process left behind.
 */
#include "scraper/file_io.hpp"

#include <atomic>
#include <charconv>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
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

// write may take only part of the data: if 60 of 100 bytes go out, the remaining 40 are offered
// again. A call interrupted by a signal is repeated, not reported.
Status write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// replace_file's temporary files: "<name>.tmp-<pid>-<n>".
constexpr std::string_view kTempMark = ".tmp-";

// The writing process of a temporary file named for path, if it is one.
std::optional<pid_t> temp_writer(std::string_view name, std::string_view target) {
  // For the target "a.json", "a.json.tmp-412-0" gives 412, while "a.json.bak" and "a.json.tmp-412"
  // give nothing. The strict form matters because a file that passes may be deleted.
  if (!name.starts_with(target)) return std::nullopt;
  name.remove_prefix(target.size());
  if (!name.starts_with(kTempMark)) return std::nullopt;
  name.remove_prefix(kTempMark.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

// Signal 0 delivers nothing and only checks the process. A refusal for lack of permission means it
// exists, so only ESRCH counts as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// Call it before this process starts replacing the same path, because temporary files with our own
// number are deleted too. A folder that cannot be listed ends the loop without an error, and the
// count so far is returned.
std::size_t remove_stale_replacements(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string target = path.filename().string();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto writer = temp_writer(name, target);
    // Ours too: a process before us may have had our number.
    if (!writer || (*writer != ::getpid() && !process_gone(*writer))) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

bool file_missing(const std::filesystem::path& path) {
  struct stat st;
  // Only ENOENT counts as missing; after another failure, such as a denied permission, the caller
  // goes on to read the file and gets the real error.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto content = read_file_text(path);
  if (!content) return os_error(content.error().op, path, content.error().err);
  return std::move(*content);
}

Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  // The counter keeps names apart when several threads of one process write at once.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += fmt::format("{}{}-{}", kTempMark, ::getpid(), counter.fetch_add(1));

  // O_EXCL refuses an existing file or link of that name, so nothing already there is written
  // through.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return os_error("open", temp, errno);
  Status written = write_all(fd, data, temp);
  // Synced before the rename, so that a crash cannot leave the final name on content that had not
  // reached the disk.
  if (written && ::fsync(fd) != 0) written = os_error("sync", temp, errno);
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && written) written = os_error("close", temp, errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = os_error("rename", temp, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

}  // namespace nd::scraper
