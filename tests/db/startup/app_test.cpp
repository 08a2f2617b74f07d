// The application as main() runs it, built from settings that name the
// test database, on a port the system picks.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "metrics/registry.hpp"
#include "startup/app.hpp"
#include "support/http_client.hpp"
#include "support/test_database.hpp"

namespace nd::startup {
namespace {

std::shared_ptr<const config::Config> settings_for(const test::TestDatabase& t) {
  auto cfg = std::make_shared<config::Config>(config::defaults());
  cfg->Database.Host = t.host();
  cfg->Database.Port = t.port();
  cfg->Database.User = t.user();
  cfg->Database.Password = t.password();
  cfg->Database.Name = t.name();
  cfg->Server.Port = "0";
  cfg->External.ScraperServiceURL = cfg->External.RecommenderServiceURL = "http://127.0.0.1:9";
  cfg->External.DiscogsAPIURL = cfg->External.DiscogsWebsiteURL = "http://127.0.0.1:9";
  return cfg;
}

TEST(App, BindsTheSystemsPortServesTheRoutesAndStops) {
  test::TestDatabase database;
  auto app = App::build(settings_for(database));
  ASSERT_TRUE(app) << app.error().message();
  const unsigned short port = (*app)->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::request(port, "GET", "/healthz").status, 200);
  EXPECT_EQ(test::request(port, "GET", "/readyz").status, 200);
  (*app)->shutdown();
  EXPECT_ANY_THROW(test::request(port, "GET", "/healthz"));
}

// /metrics shows the reuse of search counts: the pages of one filtered
// search share its count, a hit but for the first.
TEST(App, MetricsCountTheReusedSearchCounts) {
  test::TestDatabase database;
  auto app = App::build(settings_for(database));
  ASSERT_TRUE(app) << app.error().message();
  const unsigned short port = (*app)->port();
  for (const char* page : {"1", "2", "3"}) {
    EXPECT_EQ(test::request(port, "GET", std::string("/search/results/?q=a&page=") + page).status, 200);
  }
  const std::string scrape = test::request(port, "GET", "/metrics").body;
  EXPECT_NE(scrape.find("\nneedledrop_search_count_cache_hits_total 2\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nneedledrop_search_count_cache_misses_total 1\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nneedledrop_search_count_cache_entries 1\n"), std::string::npos) << scrape;
  (*app)->shutdown();
}

// A repeated search is the kept reply while nothing is written, whoever
// writes: a write from outside the server gives the next one the new data.
TEST(App, SendsAKeptReplyAgainUntilTheDataChange) {
  test::TestDatabase database;
  auto app = App::build(settings_for(database));
  ASSERT_TRUE(app) << app.error().message();
  const unsigned short port = (*app)->port();
  const std::string target = "/search/results/?q=tanaka";
  auto count_of = [&] {
    const auto reply = test::request(port, "GET", target);
    EXPECT_EQ(reply.status, 200);
    return reply.body.substr(0, reply.body.find(','));
  };
  auto scrape_has = [&](const std::string& line) {
    const std::string scrape = test::request(port, "GET", "/metrics").body;
    return scrape.find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_EQ(count_of(), R"({"count":0)");
  EXPECT_EQ(count_of(), R"({"count":0)");
  EXPECT_TRUE(scrape_has("needledrop_stored_replies_hits_total 1"));

  database.exec("INSERT INTO discogs_seller (name, currency) VALUES ('shop', 'EUR');"
                "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d1', 'Tanaka', 'One');"
                "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition)"
                " SELECT s.id, r.id, 10, 'M' FROM discogs_seller s, discogs_record r");
  EXPECT_EQ(count_of(), R"({"count":1)");
  EXPECT_TRUE(scrape_has("needledrop_stored_replies_misses_total 1"));
  EXPECT_EQ(count_of(), R"({"count":1)");
  database.exec("DELETE FROM discogs_listing");
  EXPECT_EQ(count_of(), R"({"count":0)");
  EXPECT_TRUE(scrape_has("needledrop_stored_replies_hits_total 2"));
  (*app)->shutdown();
}

// The process's metrics registry outlives the App: once the App is gone a
// scrape shows nothing of its server or pool (reading them would reach
// freed memory, and holding the pool would keep its connections open).
TEST(App, MetricsForgetTheAppOnceItIsGone) {
  test::TestDatabase database;
  auto app = App::build(settings_for(database));
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_NE(metrics::process_registry().scrape().find("needledrop_http_open_connections"), std::string::npos);
  (*app)->shutdown();
  app->reset();
  const std::string scrape = metrics::process_registry().scrape();
  EXPECT_EQ(scrape.find("needledrop_http_open_connections"), std::string::npos) << scrape;
  EXPECT_EQ(scrape.find("needledrop_db_pool_open_connections"), std::string::npos) << scrape;
}

TEST(App, FailsWithTheLineMainEndsOn) {
  test::TestDatabase database;
  auto cfg = std::make_shared<config::Config>(*settings_for(database));
  cfg->Database.Port = "1";  // nothing listens there
  auto app = App::build(cfg);
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().message().starts_with("Failed to initialize database:")) << app.error().message();
}

}  // namespace
}  // namespace nd::startup
