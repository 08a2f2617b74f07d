// The route table: every endpoint of the service, in one place. Paths are
// matched exactly as written, trailing slash included (the router redirects
// the other form); ":seller" and ":id" are one path segment each.
//
// To add a route, give Handler the operation
//   void Operation(const http::Request&, http::Response&) const;
// and register it under its group below, e.g.
//   router.get("/dashboard/", op(handler, &Handler::GetDashboard));

#include "handlers/handler.hpp"
#include "services/readiness.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/search_query.hpp"
#include "models/record_queries.hpp"

namespace nd::handlers {
namespace {

// Binds an operation of the shared handler as a route handler. Routes that
// may scan a table, or run for minutes, say so in their RouteOptions.
template <class Operation>
http::Handler op(const std::shared_ptr<Handler>& handler, Operation operation) {
  return [handler, operation](const http::Request& req, http::Response& res) { ((*handler).*operation)(req, res); };
}

// A search with a text filter may scan every listing (ILIKE '%...%'). The
// parameters parsed here are the handler's too.
http::Cost search_cost(const http::Request& req) {
  const models::ListingFilters& f = search_params(req).filters;
  bool text = !f.q.empty() || !f.genre_style.empty() || !f.seller.empty() || !f.condition.empty();
  return text ? http::Cost::expensive : http::Cost::cheap;
}

// Genre and style autocompletion read at most a hundred records through
// the trigram indexes; a term the indexes cannot narrow, or a database
// without them, may read every record. An empty term reads nothing.
http::Cost autocomplete_cost(const Handler& handler, const http::Request& req) {
  const std::string term = req.query("term");
  if (term.empty()) return http::Cost::cheap;
  const bool indexed = handler.schema.search_indexes && models::trigram_indexes_narrow(term);
  return indexed ? http::Cost::cheap : http::Cost::expensive;
}

// Routes whose requests cost what the rule says.
http::RouteOptions costed(std::function<http::Cost(const http::Request&)> rule) {
  http::RouteOptions options;
  options.cost = std::move(rule);
  return options;
}

// The crawl routes run on a lane of their own; when it is full they answer
// in the form of their other 503 (no crawler).
http::RouteOptions crawl_lane() {
  http::RouteOptions options;
  options.lane = http::Lane::long_running;
  options.overloaded = [](const http::Request&, http::Response& res) {
    reply_error(res, 503, "The crawler is busy, try again later");
  };
  return options;
}

// Liveness and readiness answer on the I/O thread, however busy the
// workers are; readiness first waits, without blocking, for its database
// check to settle.
http::RouteOptions probe_lane(std::function<void(const http::Request&, std::function<void()>)> ready = {}) {
  http::RouteOptions options;
  options.lane = http::Lane::io;
  options.ready = std::move(ready);
  return options;
}

}  // namespace

void setup_routes(http::Router& router, const std::shared_ptr<Handler>& handler) {
  // Matching a text anywhere in the listings (condition autocompletion),
  // reading thousands of rows (the export) or marking them (a scoring form
  // of tens of thousands of ids) may take a large table's time. Genre and
  // style autocompletion with a term the trigram indexes serve stay cheap
  // and answer while searches fill the allowance.
  const http::RouteOptions scan = costed(http::always_expensive);
  const http::RouteOptions suggest =
      costed([handler](const http::Request& req) { return autocomplete_cost(*handler, req); });

  // Dashboard.
  router.get("/dashboard/", op(handler, &Handler::GetDashboard));
  router.get("/api/dashboard/listings/", op(handler, &Handler::GetDashboardListings));

  // Record of the day.
  router.post("/api/refresh-record-of-the-day/", op(handler, &Handler::RefreshRecordOfTheDay));

  // Listing search.
  router.get("/search/results/", op(handler, &Handler::SearchListings), costed(search_cost));

  // Autocomplete.
  router.get("/autocomplete/genre/", op(handler, &Handler::GetGenreAutocomplete), suggest);
  router.get("/autocomplete/condition/", op(handler, &Handler::GetConditionAutocomplete), scan);
  router.get("/autocomplete/styles/", op(handler, &Handler::GetStylesAutocomplete), suggest);

  // Seller listings.
  router.post("/by-seller/search/", op(handler, &Handler::SearchSellerListings));

  // Scrape through the external scraper service.
  router.post("/data/:seller", op(handler, &Handler::TriggerSellerScrape));

  // Records of a seller.
  router.get("/records/seller/:seller/", op(handler, &Handler::GetRecordsBySeller));

  // Recommendations.
  router.get("/recommendation-predictions/", op(handler, &Handler::GetRecommendationPredictions));
  router.post("/submit-scoring-selections/", op(handler, &Handler::SubmitRecommendations), scan);
  router.get("/model-performance-stats/", op(handler, &Handler::GetModelPerformanceStats));

  // CSV export and wantlist.
  router.get("/export-listings", op(handler, &Handler::ExportListingsCsv), scan);
  router.post("/add-to-wantlist/", op(handler, &Handler::AddToWantlist));
  router.post("/remove-from-wantlist/", op(handler, &Handler::RemoveFromWantlist));
  router.get("/wantlist/", op(handler, &Handler::GetWantlist));
  router.get("/wantlist/matches/", op(handler, &Handler::GetWantlistMatches));
  router.get("/wantlist/matches/stream/", op(handler, &Handler::StreamWantlistMatches));

  // Record of the day votes.
  router.post("/vote-record-of-the-day/:id/", op(handler, &Handler::VoteRecordOfTheDay));

  // In-process crawler.
  router.post("/api/scraper/go/:seller", op(handler, &Handler::TriggerLocalScraper), crawl_lane());
  router.get("/api/scraper/stats", op(handler, &Handler::GetScraperStats));
  router.get("/api/scraper/test", op(handler, &Handler::TestScraperConnection), crawl_lane());
  router.get("/api/scraper/progress", op(handler, &Handler::GetScraperProgress));

  // Followed sellers, crawled on a schedule.
  router.post("/follow-seller/", op(handler, &Handler::FollowSeller));
  router.post("/unfollow-seller/", op(handler, &Handler::UnfollowSeller));
  router.get("/followed-sellers/", op(handler, &Handler::GetFollowedSellers));

  // Dashboard, second path.
  router.get("/api-dashboard/", op(handler, &Handler::GetDashboard));

  // API description (api/openapi.json) and its docs page; a test keeps the
  // document's paths equal to this table.
  router.get("/openapi.json", op(handler, &Handler::GetOpenApiDocument));
  router.get("/docs", op(handler, &Handler::GetApiDocsPage));

  // Operability, for load balancers and the metrics scraper (outside the
  // CORS policy: see main.cpp).
  router.get("/healthz", op(handler, &Handler::GetHealth), probe_lane());
  router.get("/readyz", op(handler, &Handler::GetReadiness),
             probe_lane([handler](const http::Request&, std::function<void()> go) {
               handler->readiness->when_settled(std::move(go));
             }));
  router.get("/metrics", op(handler, &Handler::GetMetrics));
}

}  // namespace nd::handlers
