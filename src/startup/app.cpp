#include "startup/app.hpp"

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "database/database.hpp"
#include "database/pool_settings.hpp"
#include "database/read_replicas_setup.hpp"
#include "handlers/data_version_tag.hpp"
#include "handlers/handler.hpp"
#include "http/pool_sizing.hpp"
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
#include "middleware/reply_encoding.hpp"
#include "middleware/stored_replies.hpp"
#include "models/followed_seller_queries.hpp"
#include "services/count_cache.hpp"
#include "services/follow_scheduler.hpp"
#include "services/match_stream.hpp"
#include "services/scraper_service.hpp"
#include "startup/server_options.hpp"

namespace nd::startup {
namespace {

// Figures kept by other parts, read at scrape time.
void register_metrics(nd::metrics::Registry& registry, const std::shared_ptr<nd::database::DB>& db,
                      const std::shared_ptr<nd::handlers::Handler>& handler) {
  using nd::metrics::TextWriter;
  nd::metrics::register_outside_call_metrics();
  nd::metrics::count_database_statements(registry);
  registry.add_collector(nd::metrics::write_process_metrics);
  // Every part is held weakly: the registry is the process's, and the pool
  // must close with the App, not when the process ends.
  registry.add_collector([weak = std::weak_ptr(db)](TextWriter& w) {
    auto live = weak.lock();
    if (!live) return;
    const auto s = live->pool().stats();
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
    registry.add_collector([weak = std::weak_ptr(scraper)](TextWriter& w) {
      if (auto live = weak.lock()) live->write_pacing_metrics(w);
    });
  }
  // Gone with its handler.
  registry.add_collector([weak = std::weak_ptr(handler->search_counts)](TextWriter& w) {
    auto counts = weak.lock();
    if (!counts) return;
    auto number = [](auto v) { return static_cast<double>(v); };
    w.counter("needledrop_search_count_cache_hits_total",
              "Filtered searches whose count was reused (same statement, same data version).", number(counts->hits()));
    w.counter("needledrop_search_count_cache_misses_total",
              "Filtered searches that counted while the cache is in use.", number(counts->misses()));
    w.gauge("needledrop_search_count_cache_entries", "Counts kept for reuse.", number(counts->size()));
  });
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

// The adaptive limits, one series per lane each: where the limit stands
// between its bounds, the latencies it goes by, how often it moved.
void write_limit_metrics(nd::metrics::TextWriter& w,
                         std::initializer_list<std::pair<std::string, nd::http::LimitStats>> lanes) {
  struct Figure {
    std::string_view name, help, type;
    double (*value)(const nd::http::LimitStats&);
  };
  static constexpr Figure kFigures[] = {
      {"needledrop_http_concurrency_limit", "Requests of the lane that may run at once now (adaptive).", "gauge",
       [](const nd::http::LimitStats& s) { return double(s.limit); }},
      {"needledrop_http_concurrency_limit_min", "Least the lane's adaptive limit falls to.", "gauge",
       [](const nd::http::LimitStats& s) { return double(s.min); }},
      {"needledrop_http_concurrency_limit_max", "Ceiling of the lane's adaptive limit.", "gauge",
       [](const nd::http::LimitStats& s) { return double(s.max); }},
      {"needledrop_http_latency_recent_seconds", "Mean latency of the lane's last window of requests.", "gauge",
       [](const nd::http::LimitStats& s) { return s.recent_latency; }},
      {"needledrop_http_latency_baseline_seconds", "The lane's latency baseline the limit compares against.", "gauge",
       [](const nd::http::LimitStats& s) { return s.baseline_latency; }},
      {"needledrop_http_concurrency_limit_increases_total", "Times the lane's adaptive limit rose.", "counter",
       [](const nd::http::LimitStats& s) { return double(s.increases); }},
      {"needledrop_http_concurrency_limit_decreases_total", "Times the lane's adaptive limit fell.", "counter",
       [](const nd::http::LimitStats& s) { return double(s.decreases); }},
  };
  for (const Figure& f : kFigures) {
    w.family(f.name, f.help, f.type);
    for (const auto& [lane, stats] : lanes) w.sample(f.name, {{"lane", lane}}, f.value(stats));
  }
}

// The server's own figures: work waiting and turned away, connections.
// Held weakly: the registry is the process's and outlives the App.
void register_server_metrics(nd::metrics::Registry& registry, const std::shared_ptr<nd::http::Server>& server) {
  registry.add_collector([weak = std::weak_ptr(server)](nd::metrics::TextWriter& w) {
    auto live = weak.lock();
    if (!live) return;
    const nd::http::ServerStats s = live->stats();
    auto number = [](auto v) { return static_cast<double>(v); };
    w.gauge("needledrop_http_handlers_running", "Requests a worker is running now.", number(s.in_flight));
    w.gauge("needledrop_http_requests_queued", "Requests waiting for a worker.", number(s.queued));
    w.counter("needledrop_http_requests_rejected_overload_total", "Requests answered 503 for lack of room.",
              number(s.rejected_overload));
    w.gauge("needledrop_http_open_connections", "Client connections open.", number(s.open_connections));
    w.counter("needledrop_http_connections_refused_total", "Connections closed at once at the connection cap.",
              number(s.connections_refused));
    write_limit_metrics(w, {{"standard", s.running_limit}, {"expensive", s.expensive_limit}});
  });
}

// The in-process scraper, or null when it cannot be built. May wait at the
// console for the marketplace authorisation; a failure only leaves the
// in-process crawl routes unavailable.
std::shared_ptr<services::ScraperService> scraper_service(const std::shared_ptr<database::DB>& db,
                                                          const std::shared_ptr<const config::Config>& cfg) {
  auto scraper = services::NewScraperService(db, cfg);
  if (scraper) return std::move(*scraper);
  log::info("Warning: Failed to initialize in-process scraper service: {}", scraper.error().message());
  return nullptr;
}

// The schedule of the followed sellers, or null without the in-process
// scraper or without the tables of db/migrations/007_followed_sellers.sql
// (a warning says which).
std::shared_ptr<services::FollowScheduler> follow_scheduler(const std::shared_ptr<database::DB>& db,
                                                            const config::Config& cfg,
                                                            const std::shared_ptr<services::ScraperService>& scraper) {
  if (!scraper) return nullptr;
  auto present = models::followed_seller_tables_present(*db);
  if (!present || !*present) {
    log::info("Warning: followed sellers are not crawled: {}",
              present ? "the database lacks followed_seller; run scripts/migrate to add it" : present.error().message());
    return nullptr;
  }
  services::FollowSchedule schedule{cfg.Ops.FollowCrawlInterval, cfg.Ops.FollowCrawlLease,
                                    cfg.External.DiscogsConsumerKey};
  auto scheduler = std::make_shared<services::FollowScheduler>(db, scraper, std::move(schedule));
  // Held weakly: the schedule goes at shutdown, the registry stays.
  metrics::process_registry().add_collector([weak = std::weak_ptr(scheduler)](metrics::TextWriter& w) {
    if (auto live = weak.lock()) live->write_metrics(w);
  });
  return scheduler;
}

// Replies kept while the data version holds, the version read on the
// primary as the handlers read it before their data. A replica's reply is
// kept under the replica's version: the two agree only when the replica
// holds what the primary does.
std::shared_ptr<middleware::StoredReplies> stored_replies(const std::shared_ptr<handlers::Handler>& handler,
                                                          std::size_t budget) {
  return std::make_shared<middleware::StoredReplies>(
      handler->schema.data_version ? budget : 0,
      [weak = std::weak_ptr(handler)]() -> std::optional<std::string> {
        auto live = weak.lock();
        if (!live) return std::nullopt;
        auto version = handlers::primary_data_version(*live);
        if (!version) return std::nullopt;
        return handlers::data_version_text(*version);
      });
}

void register_stored_reply_metrics(metrics::Registry& registry,
                                   const std::shared_ptr<middleware::StoredReplies>& stored) {
  registry.add_collector([weak = std::weak_ptr(stored)](metrics::TextWriter& w) {
    auto live = weak.lock();
    if (!live) return;
    auto number = [](auto v) { return static_cast<double>(v); };
    w.counter("needledrop_stored_replies_hits_total", "GETs answered with a kept reply (same target, same data version).",
              number(live->hits()));
    w.counter("needledrop_stored_replies_misses_total", "GETs of a kept reply whose data version had moved.",
              number(live->misses()));
    w.gauge("needledrop_stored_replies_bytes", "Bytes of replies kept.", number(live->bytes()));
  });
}

}  // namespace

// Declared in the order they are built; they go in reverse.
struct App::Parts {
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<database::DB> db;
  metrics::HttpMetrics http_metrics{metrics::process_registry()};
  http::Router router;
  std::shared_ptr<handlers::Handler> handler;
  std::shared_ptr<middleware::StoredReplies> stored_replies;
  std::shared_ptr<http::Server> server;
  std::shared_ptr<services::FollowScheduler> follow;
  bool stopped = false;
};

App::App(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

App::~App() = default;

Result<std::unique_ptr<App>> App::build(std::shared_ptr<const config::Config> config) {
  auto p = std::make_unique<Parts>();
  p->cfg = std::move(config);
  const config::Config& cfg = *p->cfg;

  auto db = database::Initialize(cfg.Database.Host, cfg.Database.Port, cfg.Database.User, cfg.Database.Password,
                                 cfg.Database.Name, cfg.Database.SSLMode, database::pool_limits(cfg.Backend));
  if (!db) return failf("Failed to initialize database:{}", db.error().message());
  p->db = std::move(*db);
  if (auto migrated = database::AutoMigrate(*p->db); !migrated) {
    return failf("Failed to migrate database:{}", migrated.error().message());
  }

  http::Router& router = p->router;
  if (auto proxies = http::TrustedProxies::parse(cfg.Server.TrustedProxies)) {
    router.set_trusted_proxies(std::move(*proxies));
  } else {
    // Trusting no proxy is the safe reading of a setting we cannot read.
    log::info("Warning: TRUSTED_PROXIES ignored, client addresses are taken from the connection: {}",
              proxies.error().message());
  }
  router.set_observer(&p->http_metrics);
  auto cors_policy = middleware::frontend_cors_policy();
  cors_policy.exempt_paths = {"/healthz", "/readyz", "/metrics"};  // for machines, not browsers
  router.use(middleware::cors(std::move(cors_policy)));
  router.use(middleware::Logger());
  router.use(middleware::reply_encoding());

  p->handler = handlers::New(p->db, p->cfg, scraper_service(p->db, p->cfg));
  p->handler->replicas = database::open_read_replicas(p->db, cfg);
  p->stored_replies = stored_replies(p->handler, cfg.Backend.StoredReplyBytes);
  router.use(p->stored_replies->middleware());  // inside reply_encoding: kept replies are tagged and coded too
  handlers::setup_routes(router, p->handler);
  register_metrics(metrics::process_registry(), p->db, p->handler);
  register_stored_reply_metrics(metrics::process_registry(), p->stored_replies);

  const http::ServerOptions options = server_options(cfg.Overload);
  const int cores = http::machine_cores();
  const http::PoolLimits sizes = http::pool_limits(options, cores);
  log::info("Admission for {} cores: {} workers, {} may wait, expensive requests up to {}; both limits adapt to latency",
            cores, sizes.workers, sizes.queue, sizes.expensive.max);
  p->server = std::make_shared<http::Server>(router, options);
  register_server_metrics(metrics::process_registry(), p->server);
  if (auto listening = p->server->listen(":" + cfg.Server.Port); !listening) {
    return failf("Failed to start server:{}", listening.error().message());
  }
  log::info("Server starting on port {}", p->server->port());
  p->server->start();
  p->follow = follow_scheduler(p->db, cfg, p->handler->scraper_service);
  if (p->follow) p->follow->start();
  return std::unique_ptr<App>(new App(std::move(p)));
}

unsigned short App::port() const { return parts_->server->port(); }

void App::run_until_stopped() {
  int sig = wait_for_stop_signal();
  request_shutdown();  // readiness now answers 503
  log::info("Received signal {}: stopping, requests in progress have {}s to finish", sig,
            parts_->cfg->Overload.ShutdownGrace.count());
  shutdown();
}

void App::shutdown() {
  Parts& p = *parts_;
  if (p.stopped) return;
  p.stopped = true;
  if (p.handler->scraper_service) p.handler->scraper_service->stop_crawls();
  // Its crawl, asked to stop above, ends at its next page.
  if (p.follow) p.follow->stop();
  // Live streams end now: the polite stop would wait for them otherwise.
  p.handler->match_stream->stop();
  if (!p.server->shutdown(p.cfg->Overload.ShutdownGrace)) log::info("Requests still in progress were cancelled");
  // The routes hold the handler, which holds the pool: both go here, and
  // with them the database connections.
  p.follow.reset();
  p.router = http::Router();
  p.handler.reset();
  p.db.reset();
  log::info("Server stopped");
}

}  // namespace nd::startup
