#include "config/effective_settings.hpp"

#include "core/log.hpp"

namespace nd::config {
namespace {

std::string set_or_unset(const std::string& secret) { return secret.empty() ? "(unset)" : "(set)"; }

std::string replica_list(const ReplicaSettings& s) {
  std::string out;
  for (const ReplicaAddress& a : s.Servers) out += (out.empty() ? "" : ",") + address_text(a);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> effective_settings(const Config& cfg) {
  return {
      {"DB_HOST", cfg.Database.Host},
      {"DB_PORT", cfg.Database.Port},
      {"DB_USER", cfg.Database.User},
      {"DB_PASSWORD", set_or_unset(cfg.Database.Password)},
      {"DB_NAME", cfg.Database.Name},
      {"DB_SSLMODE", cfg.Database.SSLMode},
      {"PORT", cfg.Server.Port},
      {"HOST", cfg.Server.Host},
      {"SCRAPER_SERVICE_URL", cfg.External.ScraperServiceURL},
      {"RECOMMENDER_SERVICE_URL", cfg.External.RecommenderServiceURL},
      {"EXCHANGE_RATE_API_KEY", set_or_unset(cfg.External.ExchangeRateAPIKey)},
      {"DISCOGS_CONSUMER_KEY", set_or_unset(cfg.External.DiscogsConsumerKey)},
      {"DISCOGS_CONSUMER_SECRET", set_or_unset(cfg.External.DiscogsConsumerSecret)},
      {"DISCOGS_API_URL", cfg.External.DiscogsAPIURL},
      {"DISCOGS_WEBSITE_URL", cfg.External.DiscogsWebsiteURL},
      {"TRUSTED_PROXIES", cfg.Server.TrustedProxies},
      {"DB_POOL_ACQUIRE_TIMEOUT_MS", std::to_string(cfg.Backend.PoolAcquireTimeout.count())},
      {"DB_POOL_IDLE_CLOSE_AFTER_MS", std::to_string(cfg.Backend.PoolIdleCloseAfter.count())},
      {"DB_READ_TIMEOUT_MS", std::to_string(cfg.Backend.ReadStatementTimeout.count())},
      {"DB_WRITE_TIMEOUT_MS", std::to_string(cfg.Backend.WriteStatementTimeout.count())},
      {"DB_LOCK_TIMEOUT_MS", std::to_string(cfg.Backend.LockTimeout.count())},
      {"DB_CONNECT_TIMEOUT_S", std::to_string(cfg.Backend.ConnectTimeout.count())},
      {"DB_PARALLEL_WORKERS_PER_GATHER", cfg.Backend.ParallelWorkersPerGather
                                             ? std::to_string(*cfg.Backend.ParallelWorkersPerGather)
                                             : ""},
      {"HTTP_CLIENT_MAX_REPLY_BYTES", std::to_string(cfg.Backend.HttpMaxReplyBytes)},
      {"READINESS_DB_TIMEOUT_MS", std::to_string(cfg.Ops.ReadinessTimeout.count())},
      {"CRAWL_PROGRESS_KEEP_SECONDS", std::to_string(cfg.Ops.CrawlProgressKeep.count())},
      {"DB_REPLICAS", replica_list(cfg.Replicas)},
      {"DB_REPLICA_MAX_LAG_MS", std::to_string(cfg.Replicas.MaxLag.count())},
      {"DB_REPLICA_CHECK_INTERVAL_MS", std::to_string(cfg.Replicas.CheckInterval.count())},
      {"DISCOGS_TOKEN_FILE", cfg.State.TokenFile},
      {"SELLER_HISTORY_FILE", cfg.State.SellerHistoryFile},
      {"SELLER_HISTORY_STORE", history_store_name(cfg.State.SellerHistoryStore)},
      {"HTTP_WORKERS", std::to_string(cfg.Overload.Workers)},
      {"HTTP_CRAWL_WORKERS", std::to_string(cfg.Overload.CrawlWorkers)},
      {"HTTP_QUEUE_LIMIT", std::to_string(cfg.Overload.QueueLimit)},
      {"HTTP_QUEUE_WAIT_MS", std::to_string(cfg.Overload.QueueWait.count())},
      {"HTTP_EXPENSIVE_LIMIT", std::to_string(cfg.Overload.ExpensiveLimit)},
      {"HTTP_ROUTE_SHARE_PERCENT", std::to_string(cfg.Overload.RouteSharePercent)},
      {"HTTP_MAX_CONNECTIONS", std::to_string(cfg.Overload.MaxConnections)},
      {"HTTP_BODY_BUDGET_MB", std::to_string(cfg.Overload.BodyBudget >> 20)},
      {"HTTP_SHUTDOWN_GRACE_SECONDS", std::to_string(cfg.Overload.ShutdownGrace.count())},
  };
}

void log_effective_settings(const Config& cfg) {
  for (const auto& [name, value] : effective_settings(cfg)) log::info("setting {}={}", name, value);
}

}  // namespace nd::config
