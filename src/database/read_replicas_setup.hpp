#pragma once
// The read replicas named by the start-up settings.

#include <memory>

#include "config/config.hpp"
#include "database/read_replicas.hpp"

namespace nd::database {

// Replicas "replica1", "replica2", ... in the order DB_REPLICAS lists them,
// each with a pool smaller than the primary's; null when none is named.
// Never fails: a replica that cannot be reached is down until it can.
std::shared_ptr<ReadReplicas> open_read_replicas(std::shared_ptr<DB> primary, const config::Config& cfg);

}  // namespace nd::database
