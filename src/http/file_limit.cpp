#include "http/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace nd::http {
namespace {

// Descriptors kept for everything but client connections: the database
// pool (up to 100), crawl and analysis-service clients, files, logs.
constexpr std::uint64_t kReserve = 256;

std::uint64_t soft_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

}  // namespace

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // Some systems cap the soft limit below an unlimited hard one.
      raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 1 << 20);
      setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return soft_file_limit();
}

int connection_cap(int wanted, std::uint64_t file_limit) {
  if (file_limit == 0) return wanted;  // unknown: trust the setting
  // Small limits keep half for the rest of the process.
  std::uint64_t room = file_limit > 2 * kReserve ? file_limit - kReserve : file_limit / 2;
  return static_cast<int>(std::clamp<std::uint64_t>(room, 1, static_cast<std::uint64_t>(std::max(1, wanted))));
}

int connection_cap(int wanted) { return connection_cap(wanted, soft_file_limit()); }

}  // namespace nd::http
