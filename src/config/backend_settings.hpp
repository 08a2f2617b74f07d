#pragma once
// Bounds on the services behind the server: the database pool's waits and
// time-outs, and the size of replies read from outside HTTP services. Each
// comes from an environment variable read once at start-up.

#include <chrono>
#include <cstddef>
#include <optional>

namespace nd::config {

// PostgreSQL's own upper bound for max_parallel_workers_per_gather.
inline constexpr int kMaxParallelWorkersPerGather = 1024;

struct BackendSettings {
  // Longest wait for a pooled database connection before the call fails.
  std::chrono::milliseconds PoolAcquireTimeout{5000};
  // Connections above the pool's idle bound close after being idle this long.
  std::chrono::milliseconds PoolIdleCloseAfter{30000};
  // Server-side limits per statement (statement_timeout, lock_timeout).
  std::chrono::milliseconds ReadStatementTimeout{10000};
  std::chrono::milliseconds WriteStatementTimeout{30000};
  std::chrono::milliseconds LockTimeout{5000};
  // libpq connect_timeout (whole seconds; libpq treats below 2 as 2).
  std::chrono::seconds ConnectTimeout{5};
  // max_parallel_workers_per_gather set on each session (0 to
  // kMaxParallelWorkersPerGather); none leaves the database's own.
  std::optional<int> ParallelWorkersPerGather;
  // Largest reply body read from an outside HTTP service.
  std::size_t HttpMaxReplyBytes = 16u << 20;
};

// Reads the DB_* and HTTP_CLIENT_* bound settings; a value that is not a
// non-negative whole number (within its bound) keeps its default.
BackendSettings load_backend_settings();

}  // namespace nd::config
