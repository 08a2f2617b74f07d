// needledrop: settings, database, router, routes, then serve until SIGTERM
// or SIGINT, and stop politely: no new connections, the requests in
// progress finish (within the grace period), a running crawl stops at its
// next page, the database pool closes, exit status 0. A second signal ends
// the process at once.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "database/database.hpp"
#include "database/pool_settings.hpp"
#include "handlers/handler.hpp"
#include "http/file_limit.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/trusted_proxies.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "services/scraper_service.hpp"

namespace {

nd::http::ServerOptions server_options(const nd::config::OverloadSettings& s) {
  nd::http::ServerOptions o;
  o.workers = s.Workers;
  o.long_workers = s.CrawlWorkers;
  o.queue_limit = s.QueueLimit;
  o.queue_wait = s.QueueWait;
  o.expensive_limit = s.ExpensiveLimit;
  o.max_connections = s.MaxConnections;
  o.body_budget = s.BodyBudget;
  return o;
}

}  // namespace

int main() {
  using namespace nd;

  catch_stop_signals();
  http::raise_open_file_limit();
  config::seed_environment();
  auto cfg = config::Load();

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
  router.use(middleware::cors(middleware::frontend_cors_policy()));
  router.use(middleware::Logger());

  auto handler = handlers::New(*db, cfg);
  handlers::setup_routes(router, handler);

  std::string port = config::getEnv("PORT", "8000");
  log::info("Server starting on port {}", port);
  http::Server server(router, server_options(cfg->Overload));
  if (auto listening = server.listen(":" + port); !listening) {
    log::fatal("Failed to start server:{}", listening.error().message());
  }
  server.start();

  int sig = wait_for_stop_signal();
  request_shutdown();  // readiness now answers 503
  log::info("Received signal {}: stopping, requests in progress have {}s to finish", sig,
            cfg->Overload.ShutdownGrace.count());
  if (handler->scraper_service) handler->scraper_service->stop_crawls();
  if (!server.shutdown(cfg->Overload.ShutdownGrace)) log::info("Requests still in progress were cancelled");
  // The routes hold the handler, which holds the pool: both go here, and
  // with them the database connections.
  router = http::Router();
  handler.reset();
  db->reset();
  log::info("Server stopped");
  return 0;
}
