/*
 * Copies the overload settings into the server's options and adds one figure they don't carry, the
 * database pool's connection limit.
 */
#include "startup/server_options.hpp"

#include "database/pool.hpp"

namespace nd::startup {

http::ServerOptions server_options(const config::OverloadSettings& s) {
  http::ServerOptions o;
  o.workers = s.Workers;
  o.long_workers = s.CrawlWorkers;
  o.queue_limit = s.QueueLimit;
  o.queue_wait = s.QueueWait;
  o.expensive_limit = s.ExpensiveLimit;
  // Read from a default-built PoolLimits, whatever limits a pool is opened with.
  o.database_connections = static_cast<int>(database::PoolLimits{}.max_open);
  o.route_share_percent = s.RouteSharePercent;
  o.max_connections = s.MaxConnections;
  o.body_budget = s.BodyBudget;
  return o;
}

}  // namespace nd::startup
