/*
 * Copies waits, time-outs and connection options from the settings into a new PoolLimits, without
 * checking them; a Pool keeps its own const copy, so later changes to the settings do not reach
 * it.
 */
#pragma once
// The pool's bounds taken from the start-up settings.

#include "config/backend_settings.hpp"
#include "database/pool.hpp"

namespace nd::database {

inline PoolLimits pool_limits(const config::BackendSettings& s) {
  // max_idle and max_open are not assigned below, so they keep their defaults of 10 and 100.
  PoolLimits limits;
  limits.acquire_timeout = s.PoolAcquireTimeout;
  limits.idle_close_after = s.PoolIdleCloseAfter;
  limits.connection.read_timeout = s.ReadStatementTimeout;
  limits.connection.write_timeout = s.WriteStatementTimeout;
  limits.connection.lock_timeout = s.LockTimeout;
  limits.connection.connect_timeout = s.ConnectTimeout;
  limits.connection.target_session_attrs = s.TargetSessionAttrs;
  limits.connection.tcp_user_timeout = s.TcpUserTimeout;
  limits.connection.keepalives_idle = s.KeepalivesIdle;
  limits.connection.keepalives_interval = s.KeepalivesInterval;
  limits.connection.keepalives_count = s.KeepalivesCount;
  limits.connection.parallel_workers_per_gather = s.ParallelWorkersPerGather;
  return limits;
}

}  // namespace nd::database
