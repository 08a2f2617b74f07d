/*
 * Builds a running ReadReplicas from the start-up settings, or returns null when no replica is
 * listed. Replicas share the primary's user, password, database name and SSL mode, so only host
 * and port differ. Pool and check settings start from the primary's pool limits and are then
 * adjusted. The ReadReplicas constructor runs a first round of checks, so this call waits for it.
 */
#include "database/read_replicas_setup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "database/pool_settings.hpp"

namespace nd::database {
namespace {

// The replicas only take the lag-tolerant reads: a share of the traffic.
constexpr std::size_t kReplicaMaxOpen = 20;
constexpr std::size_t kReplicaMaxIdle = 4;
// A check that cannot connect within this marks the replica down.
constexpr std::chrono::seconds kCheckConnectTimeout{2};

}  // namespace

std::shared_ptr<ReadReplicas> open_read_replicas(std::shared_ptr<DB> primary, const config::Config& cfg) {
  const config::ReplicaSettings& settings = cfg.Replicas;
  if (settings.Servers.empty()) return nullptr;
  const config::DatabaseConfig& db = cfg.Database;
  std::vector<ReplicaServer> servers;
  for (std::size_t i = 0; i < settings.Servers.size(); ++i) {
    const config::ReplicaAddress& a = settings.Servers[i];
    servers.push_back({fmt::format("replica{}", i + 1), config::address_text(a),
                       connection_string(a.Host, a.Port, db.User, db.Password, db.Name, db.SSLMode)});
  }
  PoolLimits pool = pool_limits(cfg.Backend);
  pool.max_open = kReplicaMaxOpen;
  pool.max_idle = kReplicaMaxIdle;
  pool.connection.target_session_attrs = settings.TargetSessionAttrs;
  ReplicaCheckSettings check;
  check.max_lag = settings.MaxLag;
  check.interval = settings.CheckInterval;
  // Copied after target_session_attrs is set, so checks and pool ask for the same kind of server;
  // the connect time-out set next changes only this copy.
  check.connection = pool.connection;
  check.connection.connect_timeout = kCheckConnectTimeout;
  check.primary_target_session_attrs = cfg.Backend.TargetSessionAttrs;
  // Never under a second: an interval of 250 ms gives 1000 ms, one of 3000 ms gives 3000 ms.
  check.deadline = std::max(std::chrono::milliseconds(1000), settings.CheckInterval);
  return std::make_shared<ReadReplicas>(std::move(primary),
                                        connection_string(db.Host, db.Port, db.User, db.Password, db.Name, db.SSLMode),
                                        std::move(servers), pool, check);
}

}  // namespace nd::database
