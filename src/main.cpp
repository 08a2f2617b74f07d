// needledrop: settings, database, router, routes, then serve until killed.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/effective_settings.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/trusted_proxies.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/outside_calls.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/registry.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "services/scraper_service.hpp"

namespace {

// Figures kept by other parts, read at scrape time.
void register_metrics(nd::metrics::Registry& registry, const std::shared_ptr<nd::database::DB>& db,
                      const std::shared_ptr<nd::handlers::Handler>& handler) {
  using nd::metrics::TextWriter;
  nd::metrics::register_outside_call_metrics();
  registry.add_collector(nd::metrics::write_process_metrics);
  registry.add_collector([db](TextWriter& w) {
    const auto& pool = db->pool();
    w.gauge("needledrop_db_pool_open_connections", "Database connections open (idle and in use).",
            static_cast<double>(pool.open_count()));
    w.gauge("needledrop_db_pool_idle_connections", "Database connections idle in the pool.",
            static_cast<double>(pool.idle_count()));
  });
  // METRICS TO WIRE: Pool::stats() (in use, waiters, acquisitions timed out,
  // sessions opened), the statement counters (run, failed) and
  // Server::stats() (queued, rejected for overload, open connections,
  // connections refused) are collected here once they exist, each as a
  // collector like the one above, e.g.
  //   registry.add_collector([db](TextWriter& w) { auto s = db->pool().stats(); w.gauge(...); });
  if (auto scraper = handler->scraper_service) {
    registry.add_collector([scraper](TextWriter& w) { scraper->write_pacing_metrics(w); });
  }
}

}  // namespace

int main() {
  using namespace nd;

  config::seed_environment();
  auto cfg = config::Load();
  config::log_effective_settings(*cfg);

  auto db = database::Initialize(cfg->Database.Host, cfg->Database.Port, cfg->Database.User, cfg->Database.Password,
                                 cfg->Database.Name, cfg->Database.SSLMode);
  if (!db) log::fatal("Failed to initialize database:{}", db.error().message());
  if (auto migrated = database::AutoMigrate(**db); !migrated) {
    log::fatal("Failed to migrate database:{}", migrated.error().message());
  }

  http::Router router;
  if (auto proxies = http::TrustedProxies::parse(cfg->Server.TrustedProxies)) {
    router.set_trusted_proxies(std::move(*proxies));
  } else {
    // Trusting no proxy is the safe reading of a setting we cannot read.
    log::info("Warning: TRUSTED_PROXIES ignored, client addresses are taken from the connection: {}",
              proxies.error().message());
  }
  metrics::HttpMetrics http_metrics(metrics::process_registry());
  router.set_observer(&http_metrics);
  auto cors_policy = middleware::frontend_cors_policy();
  cors_policy.exempt_paths = {"/healthz", "/readyz", "/metrics"};  // for machines, not browsers
  router.use(middleware::cors(std::move(cors_policy)));
  router.use(middleware::Logger());

  auto handler = handlers::New(*db, cfg);
  handlers::setup_routes(router, handler);
  register_metrics(metrics::process_registry(), *db, handler);

  std::string port = config::getEnv("PORT", "8000");
  log::info("Server starting on port {}", port);
  http::Server server(router);
  if (auto listening = server.listen(":" + port); !listening) {
    log::fatal("Failed to start server:{}", listening.error().message());
  }
  server.serve();
}
