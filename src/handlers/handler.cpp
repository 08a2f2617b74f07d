#include "handlers/handler.hpp"

#include "core/log.hpp"
#include "database/database.hpp"
#include "database/read_replicas.hpp"
#include "services/count_cache.hpp"
#include "services/external_service.hpp"
#include "services/match_stream.hpp"
#include "services/readiness.hpp"

namespace nd::handlers {

std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<const config::Config> config,
                             std::shared_ptr<services::ScraperService> scraper_service) {
  auto handler = std::make_shared<Handler>();
  handler->db = std::move(db);
  handler->config = std::move(config);
  handler->schema = check_schema(*handler->db);
  handler->scraper_service = std::move(scraper_service);
  handler->external_service = services::NewExternalService(handler->config);
  handler->search_counts = std::make_shared<services::CountCache>(handler->config->Backend.SearchCountCacheEntries);
  const auto& overload = handler->config->Overload;
  handler->match_stream = std::make_shared<services::MatchStream>(
      handler->db, services::MatchStream::Options{overload.SseMaxSubscribers, overload.SseHeartbeat,
                                                  overload.SsePollInterval});
  handler->readiness = std::make_shared<services::ReadinessCheck>(handler->db, handler->config->Ops.ReadinessTimeout);
  return handler;
}

database::Session& Handler::read_only_session() const {
  if (replicas) return *replicas;
  return *db;
}

models::SchemaFeatures check_schema(database::DB& db) {
  auto features = models::read_schema_features(db);
  if (!features) {
    log::info("Warning: could not read the database's migrations ({}); counts and text filters scan the tables",
              features.error().message());
    return {};
  }
  // A partly migrated database only causes a warning; the features it does have are still
  // returned.
  if (const std::string missing = models::missing_features(*features); !missing.empty()) {
    log::info("Warning: the database lacks {}: counts and text filters scan the tables; run scripts/migrate to add "
              "them",
              missing);
  }
  return *features;
}

}  // namespace nd::handlers
