// needledrop: settings, database, router, routes, then serve until killed.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "database/pool_settings.hpp"
#include "handlers/handler.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/trusted_proxies.hpp"
#include "middleware/cors.hpp"
#include "middleware/logger.hpp"

int main() {
  using namespace nd;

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
  http::Server server(router);
  if (auto listening = server.listen(":" + port); !listening) {
    log::fatal("Failed to start server:{}", listening.error().message());
  }
  server.serve();
}
