#pragma once
// The worker pool's sizes for a machine: what ServerOptions leaves unset
// (the thread count, the queue, the expensive allowance) is derived from
// the cores and the database connections, and the adaptive limits run
// between a floor and those ceilings. Derived in one place so that the
// metrics, the start-up line and the tests agree.

#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace nd::http {

// The cores to size for: hardware_concurrency, at least 1.
int machine_cores();

PoolLimits pool_limits(const ServerOptions& options, int cores);

}  // namespace nd::http
