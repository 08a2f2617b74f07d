// needledrop: settings, database, router, routes, then serve until SIGTERM
// or SIGINT, and stop politely: no new connections, the requests in
// progress finish (within the grace period), a running crawl stops at its
// next page, the database pool closes, exit status 0. A second signal ends
// the process at once.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "core/lifecycle.hpp"
#include "config/effective_settings.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "database/database.hpp"
#include "database/pool_settings.hpp"
#include "database/read_replicas_setup.hpp"
#include "handlers/handler.hpp"
#include "http/file_limit.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/trusted_proxies.hpp"
#include "metrics/http_metrics.hpp"
#include "metrics/outside_calls.hpp"
#include "metrics/process_collector.hpp"
#include "metrics/registry.hpp"
#include "metrics/statement_metrics.hpp"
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
  o.route_share_percent = s.RouteSharePercent;
  o.max_connections = s.MaxConnections;
  o.body_budget = s.BodyBudget;
  return o;
}

// Figures kept by other parts, read at scrape time.
void register_metrics(nd::metrics::Registry& registry, const std::shared_ptr<nd::database::DB>& db,
                      const std::shared_ptr<nd::handlers::Handler>& handler) {
  using nd::metrics::TextWriter;
  nd::metrics::register_outside_call_metrics();
  nd::metrics::count_database_statements(registry);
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
    w.counter("needledrop_db_statements_failed_total", "SQL statements that failed.", number(s.statements_failed));
  });
  if (auto scraper = handler->scraper_service) {
    registry.add_collector([scraper](TextWriter& w) { scraper->write_pacing_metrics(w); });
  }
  if (auto replicas = handler->replicas) {
    // One series per replica and state, 1 for the state it is in. Held
    // weakly: the replicas' checks stop when the handler goes at shutdown.
    registry.add_collector([weak = std::weak_ptr(replicas)](TextWriter& w) {
      auto live = weak.lock();
      if (!live) return;
      constexpr std::string_view kName = "needledrop_db_replica_state";
      w.family(kName, "Read replica state (up serves reads; lagging and down send them to the primary).", "gauge");
      for (const auto& r : live->status()) {
        for (auto state : {nd::database::ReplicaState::up, nd::database::ReplicaState::lagging,
                           nd::database::ReplicaState::down}) {
          w.sample(kName, {{"replica", r.name}, {"address", r.address}, {"state", std::string(state_name(state))}},
                   r.state == state ? 1 : 0);
        }
      }
    });
  }
}

// The server's own figures: work waiting and turned away, connections.
void register_server_metrics(nd::metrics::Registry& registry, const nd::http::Server& server) {
  registry.add_collector([&server](nd::metrics::TextWriter& w) {
    const nd::http::ServerStats s = server.stats();
    auto number = [](auto v) { return static_cast<double>(v); };
    w.gauge("needledrop_http_handlers_running", "Requests a worker is running now.", number(s.in_flight));
    w.gauge("needledrop_http_requests_queued", "Requests waiting for a worker.", number(s.queued));
    w.counter("needledrop_http_requests_rejected_overload_total", "Requests answered 503 for lack of room.",
              number(s.rejected_overload));
    w.gauge("needledrop_http_open_connections", "Client connections open.", number(s.open_connections));
    w.counter("needledrop_http_connections_refused_total", "Connections closed at once at the connection cap.",
              number(s.connections_refused));
  });
}

}  // namespace

int main() {
  using namespace nd;

  catch_stop_signals();
  http::raise_open_file_limit();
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
  handler->replicas = database::open_read_replicas(*db, *cfg);
  handlers::setup_routes(router, handler);
  register_metrics(metrics::process_registry(), *db, handler);

  std::string port = config::getEnv("PORT", "8000");
  log::info("Server starting on port {}", port);
  http::Server server(router, server_options(cfg->Overload));
  register_server_metrics(metrics::process_registry(), server);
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
