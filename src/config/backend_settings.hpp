#pragma once
// Bounds on the services behind the server: the database pool's waits and
// time-outs, and the size of replies read from outside HTTP services. Each
// comes from an environment variable read once at start-up.

#include <chrono>
#include <cstddef>

namespace nd::config {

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
  // On a network that drops packets without an answer: libpq's
  // tcp_user_timeout (sent data unacknowledged this long fails the
  // connection) and TCP keepalives (a silent connection is probed after
  // KeepalivesIdle, every KeepalivesInterval; it fails after
  // KeepalivesCount unanswered probes, or on Linux at TcpUserTimeout when
  // that is set). A statement the network swallows fails after about
  // TcpUserTimeout, near ReadStatementTimeout. Zero takes the system's
  // default.
  std::chrono::milliseconds TcpUserTimeout{10000};
  std::chrono::seconds KeepalivesIdle{5};
  std::chrono::seconds KeepalivesInterval{2};
  int KeepalivesCount = 3;
  // Largest reply body read from an outside HTTP service.
  std::size_t HttpMaxReplyBytes = 16u << 20;
};

// Reads the DB_* and HTTP_CLIENT_* bound settings; a value that is not a
// non-negative whole number keeps its default.
BackendSettings load_backend_settings();

}  // namespace nd::config
