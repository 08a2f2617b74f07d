#pragma once
// Bounds on the services behind the server: the database pool's waits and
// time-outs, and the size of replies read from outside HTTP services.
// Filled from the settings table (settings_table.cpp), which holds the
// variables and their defaults.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace nd::config {

struct BackendSettings {
  // Longest wait for a pooled database connection before the call fails.
  std::chrono::milliseconds PoolAcquireTimeout{};
  // Connections above the pool's idle bound close after being idle this long.
  std::chrono::milliseconds PoolIdleCloseAfter{};
  // Server-side limits per statement (statement_timeout, lock_timeout).
  std::chrono::milliseconds ReadStatementTimeout{};
  std::chrono::milliseconds WriteStatementTimeout{};
  std::chrono::milliseconds LockTimeout{};
  // libpq connect_timeout (whole seconds; libpq treats below 2 as 2),
  // spread over the hosts of a multi-host DB_HOST.
  std::chrono::seconds ConnectTimeout{};
  // libpq target_session_attrs for the primary's pool: with several hosts
  // in DB_HOST, the one that takes writes.
  std::string TargetSessionAttrs;
  // On a network that drops packets without an answer: libpq's
  // tcp_user_timeout (sent data unacknowledged this long fails the
  // connection) and TCP keepalives (a silent connection is probed after
  // KeepalivesIdle, every KeepalivesInterval; it fails after
  // KeepalivesCount unanswered probes, or on Linux at TcpUserTimeout when
  // that is set). A statement the network swallows fails after about
  // TcpUserTimeout, near ReadStatementTimeout. Zero takes the system's
  // default.
  std::chrono::milliseconds TcpUserTimeout{};
  std::chrono::seconds KeepalivesIdle{};
  std::chrono::seconds KeepalivesInterval{};
  int KeepalivesCount{};
  // max_parallel_workers_per_gather set on each session; none leaves the
  // database's own configuration alone.
  std::optional<int> ParallelWorkersPerGather;
  // Counts of filtered searches kept for reuse while the data do not
  // change; 0 keeps none.
  std::size_t SearchCountCacheEntries{};
  // Bytes of replies built from stored data kept and sent again while the
  // data do not change; 0 keeps none.
  std::size_t StoredReplyBytes{};
  // Largest reply body read from an outside HTTP service.
  std::size_t HttpMaxReplyBytes{};
};

}  // namespace nd::config
