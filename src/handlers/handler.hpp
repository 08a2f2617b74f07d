#pragma once
// The receiver of every endpoint operation: built once at start-up, shared
// read-only by all requests.

#include <memory>

#include "config/config.hpp"
#include "http/router.hpp"
#include "models/schema_queries.hpp"

namespace nd::database {
class DB;
class ReadReplicas;
class Session;
}

namespace nd::services {
class CountCache;
class ExternalService;
class MatchStream;
class ReadinessCheck;
class ScraperService;
}

namespace nd::handlers {

struct Handler {
  // The primary: every write, and every read that must see the writes just
  // made (the dashboard's pick, votes, crawl statistics, readiness).
  std::shared_ptr<database::DB> db;
  // Read replicas (DB_REPLICAS); null when there are none.
  std::shared_ptr<database::ReadReplicas> replicas;
  std::shared_ptr<const config::Config> config;
  // Client of the external scraper and recommender services; always set.
  std::shared_ptr<services::ExternalService> external_service;
  // The in-process marketplace ingestion service; null when it could not be
  // built at start-up (its three routes then answer 503).
  std::shared_ptr<services::ScraperService> scraper_service;
  // What the database offers beyond the six tables, read at start-up; all
  // false (the plain statements) until read.
  models::SchemaFeatures schema;
  // Recent counts of filtered searches, reused while the data version
  // holds (SEARCH_COUNT_CACHE_ENTRIES); always set, used only where the
  // schema has the data version.
  std::shared_ptr<services::CountCache> search_counts;
  // The database half of readiness; always set.
  std::shared_ptr<services::ReadinessCheck> readiness;

  // The live stream of wantlist matches; always set. Stopped at shutdown.
  std::shared_ptr<services::MatchStream> match_stream;

  // Where the reads that tolerate a replica's lag go: a replica that is up,
  // else the primary. Used by search, autocomplete, the seller views, the
  // CSV export and the model statistics.
  database::Session& read_only_session() const;

  // Listing browser: search, autocomplete, seller views, CSV export and
  // wantlist.
  void SearchListings(const http::Request& req, http::Response& res) const;
  void GetGenreAutocomplete(const http::Request& req, http::Response& res) const;
  void GetConditionAutocomplete(const http::Request& req, http::Response& res) const;
  void GetStylesAutocomplete(const http::Request& req, http::Response& res) const;
  void SearchSellerListings(const http::Request& req, http::Response& res) const;
  void GetRecordsBySeller(const http::Request& req, http::Response& res) const;
  void ExportListingsCsv(const http::Request& req, http::Response& res) const;
  void AddToWantlist(const http::Request& req, http::Response& res) const;
  void RemoveFromWantlist(const http::Request& req, http::Response& res) const;
  void GetWantlist(const http::Request& req, http::Response& res) const;
  void GetWantlistMatches(const http::Request& req, http::Response& res) const;
  void StreamWantlistMatches(const http::Request& req, http::Response& res) const;

  // Analysis services: dashboard, record of the day, recommendations and
  // the external scrape.
  void GetDashboard(const http::Request& req, http::Response& res) const;
  void GetDashboardListings(const http::Request& req, http::Response& res) const;
  void RefreshRecordOfTheDay(const http::Request& req, http::Response& res) const;
  void VoteRecordOfTheDay(const http::Request& req, http::Response& res) const;
  void GetRecommendationPredictions(const http::Request& req, http::Response& res) const;
  void SubmitRecommendations(const http::Request& req, http::Response& res) const;
  void GetModelPerformanceStats(const http::Request& req, http::Response& res) const;
  void TriggerSellerScrape(const http::Request& req, http::Response& res) const;

  // In-process crawler: crawl and store a seller, statistics, connection
  // test.
  void TriggerLocalScraper(const http::Request& req, http::Response& res) const;
  void GetScraperStats(const http::Request& req, http::Response& res) const;
  void TestScraperConnection(const http::Request& req, http::Response& res) const;
  void GetScraperProgress(const http::Request& req, http::Response& res) const;
  // Followed sellers, crawled again on a schedule: follow, unfollow, list.
  void FollowSeller(const http::Request& req, http::Response& res) const;
  void UnfollowSeller(const http::Request& req, http::Response& res) const;
  void GetFollowedSellers(const http::Request& req, http::Response& res) const;

  // Operability: liveness, readiness and the metrics scrape.
  void GetHealth(const http::Request& req, http::Response& res) const;
  void GetReadiness(const http::Request& req, http::Response& res) const;
  void GetMetrics(const http::Request& req, http::Response& res) const;

  // API description: the OpenAPI document and the page that renders it.
  void GetOpenApiDocument(const http::Request& req, http::Response& res) const;
  void GetApiDocsPage(const http::Request& req, http::Response& res) const;
};

// Reads the schema features and builds the outside-service client and the
// readiness check. The scraper service is built (and the marketplace
// authorised) at start-up, before; null leaves its routes answering 503.
// Never fails.
std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<const config::Config> config,
                             std::shared_ptr<services::ScraperService> scraper_service = nullptr);

// Reads the database's features and logs one warning naming those missing
// and the command that adds them; all false when the lookup fails.
models::SchemaFeatures check_schema(database::DB& db);

// Registers the route table, each route bound to the one handler.
void setup_routes(http::Router& router, const std::shared_ptr<Handler>& handler);

}  // namespace nd::handlers
