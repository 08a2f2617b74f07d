// The followed sellers' schedule against real PostgreSQL and the fake
// marketplace (tests/fakes/marketplace.py), with the crawl's pauses
// returning at once: which seller goes first, what a crawl leaves in its
// row, and a stop in the middle of a crawl.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "scraper/auth.hpp"
#include "scraper/inventory.hpp"
#include "services/follow_scheduler.hpp"
#include "services/scraper_service.hpp"
#include "support/marketplace_database_test.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace nd::services {
namespace {

namespace bj = boost::json;

// One page with one keeper listing of the seller; `hold` keeps its reply
// back until released.
bj::object one_listing(const std::string& seller, std::int64_t release, bool hold = false) {
  bj::object record{{"id", release}, {"title", "T"}, {"artist", "A"}, {"format", bj::array{"LP, Album"}},
                    {"label", bj::array{"L"}},
                    {"stats", {{"community", {{"in_wantlist", 9}, {"in_collection", 2}}}}}};
  // The offer id is derived from the release id, so release 2 is sent as offer 14 and sellers
  // given different releases never share an offer.
  bj::object offer{{"id", release * 7}, {"condition", "Very Good Plus (VG+)"}, {"price", {{"value", 5}, {"currency", "EUR"}}},
                   {"seller", {{"id", 1}, {"username", seller}}}, {"release", record}};
  // The hold list names page numbers: {1} keeps back the only page, and an empty list lets it
  // through. A test that holds it must release page 1 of the same seller.
  return {{"pages", 1}, {"listings", {{"1", bj::array{offer}}}}, {"hold", hold ? bj::array{1} : bj::array{}}};
}

// Joins a real crawl service, fed by the fake marketplace, to schedulers that the tests create,
// start and stop themselves. Tests prepare followed_seller rows and marketplace answers first,
// then read the outcome from the database, the request log and the service's board.
class FollowScheduleTest : public test::MarketplaceDatabaseTest {
 protected:
  test::TempDir dir;
  // Shared with the scheduler, so a test can read the progress board or stop the crawls on the
  // very service the scheduler uses.
  std::shared_ptr<ScraperService> service;

  void SetUp() override {
    MarketplaceDatabaseTest::SetUp();
    // The tokens must be on disk before the service is built, because building it authenticates
    // and fails without them.
    ASSERT_TRUE(scraper::SaveTokens(dir.path() / scraper::kTokenFileName, "fake-access-token", "fake-access-secret"));
    scraper::ScraperSettings s;
    s.ConsumerKey = "fake-consumer-key";
    s.ConsumerSecret = "fake-consumer-secret";
    s.APIURL = s.WebsiteURL = market().url();
    s.TokenFile = dir.path() / scraper::kTokenFileName;
    // The history lives in this test's own directory, so no earlier test's crawl can make this one
    // stop early at a known offer.
    s.History = std::make_shared<scraper::SellerHistoryFile>(dir.path() / scraper::kInventoryFileName);
    s.sleep = [](scraper::PauseKind, std::chrono::nanoseconds) {};
    auto built = NewScraperService(test_database().handle(), std::move(s));
    ASSERT_TRUE(built) << built.error().message();
    service = *built;
  }

  std::unique_ptr<FollowScheduler> scheduler() {
    // With 24 hours between crawls, a seller last crawled 25 hours ago is due and one crawled an
    // hour ago is not.
    FollowSchedule schedule{std::chrono::hours(24), std::chrono::seconds(2), "fake-consumer-key"};
    return std::make_unique<FollowScheduler>(test_database().handle(), service, std::move(schedule));
  }

  // The rows of a query, each row's cells joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    auto result = db().raw(sql);
    // A failed query is reported here and yields an empty list, since the loop below also checks
    // the result. A caller that expects no rows therefore still fails.
    EXPECT_TRUE(result) << result.error().message();
    std::vector<std::string> out;
    for (std::size_t r = 0; result && r < result->size(); ++r) {
      std::string row;
      for (std::size_t c = 0; c < result->column_count(); ++c) {
        // The separator goes before every cell but the first, as in "fresh|finished|t"; PostgreSQL
        // writes booleans as t and f.
        row += (c ? "|" : "") + std::string(result->text(r, c));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  std::vector<std::string> crawled_sellers() {
    std::vector<std::string> sellers;
    // A crawl asks for the page count before its pages, so the order of these requests is the
    // order in which the crawls began.
    for (const auto& request : market().requests_of("count")) sellers.push_back(test::text(request, "seller"));
    return sellers;
  }
};

TEST_F(FollowScheduleTest, CrawlsTheDueSellersLongestWaitingFirstAndThenGivesUpTheLease) {
  market().configure({{"sellers", {{"early", one_listing("early", 1)}, {"late", one_listing("late", 2)},
                                   {"fresh", one_listing("fresh", 3)}}}});
  // Followed in this order; "late" waited longest, "fresh" is not due.
  test_database().exec(
      "INSERT INTO followed_seller (seller, followed_at, last_crawl_started_at, last_outcome) VALUES"
      " ('early', now() - interval '3 days', now() - interval '25 hours', 'finished'),"
      " ('late', now() - interval '2 days', now() - interval '48 hours', 'failed'),"
      " ('fresh', now() - interval '1 day', now() - interval '1 hour', 'finished')");
  auto schedule = scheduler();
  schedule->start();

  // The rows were inserted without last_crawl_finished_at, so the count reaches 2 only when both
  // due sellers have been crawled.
  ASSERT_TRUE(market().wait_until([&] {
    return rows("SELECT count(*) FROM followed_seller WHERE last_crawl_finished_at IS NOT NULL") ==
           std::vector<std::string>{"2"};
  }));
  // Nothing left due: the lease goes.
  ASSERT_TRUE(market().wait_until([&] { return rows("SELECT holder FROM crawl_lease").empty(); }));
  schedule->stop();

  // "early" was followed first and also sorts first by name, so only the waiting time, 48 hours
  // against 25, puts "late" in front.
  EXPECT_EQ(crawled_sellers(), (std::vector<std::string>{"late", "early"}));
  // Sorted by followed_at, so "early" comes first here. The closing t shows that the start time
  // moved from over a day ago to within the hour, and "late" has lost its old 'failed'.
  EXPECT_EQ(rows("SELECT seller, last_outcome, coalesce(last_error, '-'), last_stored, last_failed,"
                 " last_crawl_started_at > now() - interval '1 hour' FROM followed_seller WHERE seller <> 'fresh'"
                 " ORDER BY followed_at"),
            (std::vector<std::string>{"early|finished|-|1|0|t", "late|finished|-|1|0|t"}));
  // 'finished' is what the INSERT wrote, so it proves nothing by itself; the NULL in last_stored
  // shows that no crawl touched the row.
  EXPECT_EQ(rows("SELECT seller, last_outcome, last_stored IS NULL FROM followed_seller WHERE seller = 'fresh'"),
            std::vector<std::string>{"fresh|finished|t"});
  // Crawled as POST /api/scraper/go/:seller crawls: on the board, listings stored.
  std::vector<std::string> board;
  for (const CrawlProgress& p : service->Progress()) board.push_back(p.seller + " " + p.state);
  EXPECT_EQ(board, (std::vector<std::string>{"late finished", "early finished"}));
  // One listing for each crawled seller; a crawl of "fresh" would have made it 3.
  EXPECT_EQ(rows("SELECT count(*) FROM discogs_listing"), std::vector<std::string>{"2"});
}

TEST_F(FollowScheduleTest, AStopDuringACrawlRecordsItFailedAndGivesUpTheLease) {
  market().configure({{"sellers", {{"shop", one_listing("shop", 1, /*hold=*/true)}}}});
  // No start time is given: a seller that has never been crawled is due at once.
  test_database().exec("INSERT INTO followed_seller (seller) VALUES ('shop')");
  auto schedule = scheduler();
  schedule->start();
  // The held page keeps the crawl open, which gives the checks below time to see its row and the
  // lease in mid-crawl.
  ASSERT_TRUE(market().wait_until([&] { return market().stats().at("in_flight").as_int64() == 1; }));
  EXPECT_EQ(rows("SELECT last_outcome FROM followed_seller"), std::vector<std::string>{"running"});
  // Comparing inside the query tells three cases apart: "t" for this scheduler's lease, "f" for
  // another holder's, and no row when there is no lease.
  EXPECT_EQ(rows("SELECT holder = '" + schedule->holder() + "' FROM crawl_lease"), std::vector<std::string>{"t"});

  // As App stops: the crawls first, then the schedule.
  service->stop_crawls();
  // Released only after stop_crawls(), so the reply reaches a crawl already told to stop. Released
  // earlier, the listing could be stored and the crawl could finish normally.
  market().release("shop", {1});
  schedule->stop();

  EXPECT_TRUE(rows("SELECT holder FROM crawl_lease").empty());
  // The one listing counts as failed because it was left unstored. The figures appear only in the
  // error text: last_stored stays NULL, where a finished crawl writes its number.
  EXPECT_EQ(rows("SELECT last_outcome, last_error, last_stored IS NULL FROM followed_seller"),
            std::vector<std::string>{"failed|failed to scrape inventory: listings stored: 0, failed: 1: left "
                                     "unstored: the server is stopping|t"});
}

}  // namespace
}  // namespace nd::services
