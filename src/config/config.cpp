/*
 * Assembles the one settings record from environment variables. Load fills the text fields through
 * getEnv with a default for each, then has the loader of each remaining group read its own
 * variables. The result is handed out as a shared pointer to const, so its holders share one
 * record and cannot change it through that pointer.
 */
#include "config/config.hpp"

#include <cstdlib>

namespace nd::config {

std::string getEnv(std::string_view key, std::string_view def) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(key).c_str());
  if (value == nullptr || *value == '\0') return std::string(def);
  return value;
}

std::shared_ptr<const Config> Load() {
  auto config = std::make_shared<Config>();
  // Read in this order; the same order as the settings documentation.
  config->Database.Host = getEnv("DB_HOST", "localhost");
  config->Database.Port = getEnv("DB_PORT", "5432");
  config->Database.User = getEnv("DB_USER", "app");
  config->Database.Password = getEnv("DB_PASSWORD", "");
  config->Database.Name = getEnv("DB_NAME", "records");
  config->Database.SSLMode = getEnv("DB_SSLMODE", "disable");
  config->Server.Port = getEnv("PORT", "8000");
  config->Server.Host = getEnv("HOST", "localhost");
  config->External.ScraperServiceURL = getEnv("SCRAPER_SERVICE_URL", "http://localhost:8001");
  config->External.RecommenderServiceURL = getEnv("RECOMMENDER_SERVICE_URL", "http://localhost:8002");
  config->External.ExchangeRateAPIKey = getEnv("EXCHANGE_RATE_API_KEY", "");
  config->External.DiscogsConsumerKey = getEnv("DISCOGS_CONSUMER_KEY", "");
  config->External.DiscogsConsumerSecret = getEnv("DISCOGS_CONSUMER_SECRET", "");
  config->External.DiscogsAPIURL = getEnv("DISCOGS_API_URL", "https://api.discogs.com");
  config->External.DiscogsWebsiteURL = getEnv("DISCOGS_WEBSITE_URL", "https://www.discogs.com");
  config->Server.TrustedProxies = getEnv("TRUSTED_PROXIES", "127.0.0.1/8,::1");
  config->Backend = load_backend_settings();
  config->Overload = load_overload_settings();
  config->Ops = load_ops_settings();
  // Needs Database.Port filled in first, because a replica listed without a port takes it: with
  // DB_PORT=6000, "db2" becomes db2:6000.
  config->Replicas = load_replica_settings(config->Database.Port);
  config->State = load_state_settings();
  return config;
}

}  // namespace nd::config
