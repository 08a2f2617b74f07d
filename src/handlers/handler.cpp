#include "handlers/handler.hpp"

#include "core/log.hpp"
#include "services/external_service.hpp"
#include "services/readiness.hpp"
#include "services/scraper_service.hpp"

namespace nd::handlers {

std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<const config::Config> config) {
  auto handler = std::make_shared<Handler>();
  handler->db = std::move(db);
  handler->config = std::move(config);
  // May wait at the console for the marketplace authorisation; a failure
  // only leaves the in-process crawl routes unavailable.
  if (auto scraper = services::NewScraperService(handler->db, handler->config)) {
    handler->scraper_service = std::move(*scraper);
  } else {
    log::info("Warning: Failed to initialize in-process scraper service: {}", scraper.error().message());
  }
  handler->external_service = services::NewExternalService(handler->config);
  handler->readiness = std::make_shared<services::ReadinessCheck>(handler->db, handler->config->Ops.ReadinessTimeout);
  return handler;
}

}  // namespace nd::handlers
