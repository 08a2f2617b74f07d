#pragma once
// The settings record, built once at start-up from environment variables
// and shared read-only by everything else. The variables, their defaults
// and their rules are in the settings table (settings_table.hpp).

#include <memory>
#include <string>
#include <string_view>

#include "config/backend_settings.hpp"
#include "config/overload_settings.hpp"
#include "config/ops_settings.hpp"
#include "config/replica_settings.hpp"
#include "config/state_settings.hpp"

namespace nd::config {

struct DatabaseConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
};

struct ServerConfig {
  std::string Port;
  std::string Host;  // kept for completeness; the server listens on every interface
  // Peers whose X-Forwarded-For / X-Real-IP headers are believed:
  // comma-separated addresses or CIDR ranges.
  std::string TrustedProxies;
};

struct ExternalConfig {
  std::string ScraperServiceURL;
  std::string RecommenderServiceURL;
  std::string ExchangeRateAPIKey;
  std::string DiscogsConsumerKey;
  std::string DiscogsConsumerSecret;
  // Marketplace addresses; settings so that tests can point them at fakes.
  std::string DiscogsAPIURL;
  std::string DiscogsWebsiteURL;
};

// Its fields start empty or zero: the defaults are the table's, given by
// Load() and defaults().
struct Config {
  DatabaseConfig Database;
  ServerConfig Server;
  ExternalConfig External;
  BackendSettings Backend;
  OverloadSettings Overload;
  OpsSettings Ops;
  ReplicaSettings Replicas;
  StateSettings State;
};

// The variable's value, or def when it is unset or empty.
std::string getEnv(std::string_view key, std::string_view def);

// Reads every setting from the environment. Cannot fail: anything unset or
// empty takes its default, and so, with a warning, does a value the
// setting does not accept.
std::shared_ptr<const Config> Load();

// Every setting at its default, as Load() gives it with nothing set.
Config defaults();

}  // namespace nd::config
