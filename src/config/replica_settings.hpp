#pragma once
// Read-only PostgreSQL replicas that may serve the routes which only read.
// They use the primary's user, password, database and SSL mode.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nd::config {

struct ReplicaAddress {
  std::string Host;
  std::string Port;
};

struct ReplicaSettings {
  // From "host:port,host:port" ("[::1]:5433" for an IPv6 address; a
  // missing port is the primary's). Empty: every read goes to the primary.
  std::vector<ReplicaAddress> Servers;
  // A replica further behind than this is skipped.
  std::chrono::milliseconds MaxLag{};
  // How often each replica's health is read.
  std::chrono::milliseconds CheckInterval{};
  // libpq target_session_attrs for the replicas' pools and checks.
  std::string TargetSessionAttrs;
};

// The addresses in `text`; empty items are skipped. `default_port` stands
// in for a missing port.
std::vector<ReplicaAddress> parse_replica_addresses(std::string_view text, std::string_view default_port);

// "host:port", brackets around an IPv6 host.
std::string address_text(const ReplicaAddress& address);

}  // namespace nd::config
