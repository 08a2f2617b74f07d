#include "http/pool_sizing.hpp"

#include <algorithm>
#include <thread>

namespace nd::http {
namespace {

// Handlers mostly wait on the database: several threads per core, at least
// what served a two-core machine, and no more than the database
// connections a handler would wait for.
int derived_workers(int cores, int database_connections) {
  return std::min(std::clamp(4 * cores, 16, 256), std::max(16, database_connections));
}

}  // namespace

int machine_cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

PoolLimits pool_limits(const ServerOptions& o, int cores) {
  cores = std::max(1, cores);
  const int workers = std::max(1, o.workers.value_or(derived_workers(cores, o.database_connections)));
  // A scan keeps a core busy (the server's or the database's): two per core
  // leaves room for both, four at least.
  const int expensive = std::max(1, o.expensive_limit.value_or(std::min(std::max(4, 2 * cores), workers)));
  // The queue absorbs bursts; the queue wait refuses what waits too long.
  const int queue = std::max(0, o.queue_limit.value_or(std::max(64, 8 * workers)));

  PoolLimits limits{};
  limits.workers = workers;
  limits.long_workers = std::max(1, o.long_workers);
  limits.queue = queue;
  // As many as the allowance, or half the queue when that is more.
  limits.expensive_queue = std::max(expensive, queue / 2);
  limits.route_share_percent = o.route_share_percent;
  // Both start at their ceiling (what the fixed limits were) and fall, at
  // most to one request per core (or a quarter of the allowance), while
  // latency climbs.
  limits.running.max = limits.running.initial = workers;
  limits.running.min = std::min(workers, std::max(2, cores));
  limits.expensive.max = limits.expensive.initial = expensive;
  limits.expensive.min = std::max(1, expensive / 4);
  return limits;
}

}  // namespace nd::http
