// needledrop: settings, database, router, routes, then serve until killed.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/effective_settings.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "database/pool_settings.hpp"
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
    const auto s = db->pool().stats();
    auto number = [](auto v) { return static_cast<double>(v); };
    w.gauge("needledrop_db_pool_open_connections", "Database connections open (idle and in use).", number(s.open));
    w.gauge("needledrop_db_pool_idle_connections", "Database connections idle in the pool.", number(s.idle));
    w.gauge("needledrop_db_pool_in_use_connections", "Database connections lent out.", number(s.in_use));
    w.gauge("needledrop_db_pool_waiters", "Callers waiting for a database connection.", number(s.waiters));
    w.counter("needledrop_db_pool_acquire_timeouts_total", "Waits for a database connection that timed out.",
              number(s.acquire_timeouts));
    w.counter("needledrop_db_sessions_opened_total", "Database connections opened.", number(s.sessions_opened));
    w.counter("needledrop_db_statements_total", "SQL statements run.", number(s.statements_run));
    w.counter("needledrop_db_statements_failed_total", "SQL statements that failed.", number(s.statements_failed));
  });
  // METRICS TO WIRE: Server::stats() (in flight, queued, rejected for
  // overload, open connections, connections refused) is collected here once
  // it exists, as a collector like the one above:
  //   registry.add_collector([&server](TextWriter& w) { auto s = server.stats(); w.gauge(...); });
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
                                 cfg->Database.Name, cfg->Database.SSLMode, database::pool_limits(cfg->Backend));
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
