// Real crawls against the fake marketplace (tests/fakes/marketplace.py),
// which checks each request's OAuth signature independently of our code.

#include <algorithm>
#include <fstream>
#include <numeric>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/recording_sleeper.hpp"
#include "scraper/auth.hpp"
#include "scraper/inventory.hpp"
#include "scraper/scraper.hpp"
#include "support/fake_marketplace.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace nd::scraper {
namespace {

using namespace std::chrono_literals;
using IDs = std::vector<std::int64_t>;
namespace bj = boost::json;

// A listing as the marketplace sends it; kept ones pass the keeper filter.
bj::object listingJSON(std::int64_t releaseID, bool keeper = true) {
  // The offer's own id is ten times the release id, so the two cannot be mixed up:
  // listingJSON(1001) has id 10010, and the crawl reports it under 1001. A poor condition makes
  // the filter drop the listing, though its release id still enters the history.
  return bj::object{
      {"id", releaseID * 10},
      {"condition", keeper ? "Very Good (VG)" : "Poor (P)"},
      {"price", bj::object{{"value", 12.5}, {"currency", "EUR"}}},
      {"seller", bj::object{{"id", 1}, {"username", "shop"}}},
      {"release", bj::object{{"id", releaseID},
                             {"title", "Title " + std::to_string(releaseID)},
                             {"artist", "Artist"},
                             {"format", bj::array{"LP, Album"}},
                             {"stats", bj::object{{"community", bj::object{{"in_wantlist", 5}, {"in_collection", 1}}}}}}},
  };
}

bj::array listings(std::initializer_list<bj::object> items) {
  bj::array a;
  for (const auto& i : items) a.push_back(i);
  return a;
}

// Runs a crawl on a thread of its own. If the test stops early, the held
// pages are let go first so the crawl can end and be joined.
class BackgroundCrawl {
 public:
  // The scraper and the market are held by reference and must outlive this object. held names the
  // pages the destructor has to let go, and should match the hold list given to the market.
  BackgroundCrawl(const Scraper& scraper, test::FakeMarketplace& market, std::string seller, std::vector<int> held)
      : market_(market), seller_(std::move(seller)), held_(std::move(held)),
        thread_([this, &scraper] { result_ = scraper.GetInventory(seller_); }) {}
  // After join() the thread is no longer joinable and nothing happens here. Otherwise the wait is
  // needed, as destroying a joinable std::thread ends the process.
  ~BackgroundCrawl() {
    if (thread_.joinable()) {
      market_.release(seller_, held_);
      thread_.join();
    }
  }
  // Call it once: joining the thread a second time throws. The reference points into this object,
  // and result_ may be read only after the join, as the crawl thread writes it.
  Result<ScraperResult>& join() {
    thread_.join();
    return result_;
  }

 private:
  test::FakeMarketplace& market_;
  std::string seller_;
  std::vector<int> held_;
  Result<ScraperResult> result_ = fail("not run");
  // Must stay the last member, because members are built in this order: the thread starts at once
  // and uses seller_ and result_, which have to exist by then.
  std::thread thread_;
};

IDs sorted(IDs ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

IDs listingIDs(const ScraperResult& r) {
  IDs ids;
  for (const auto& l : r.Listings) ids.push_back(l.DiscogsID);
  return sorted(ids);
}

// Gives each test its own market, folder and scraper, with tokens already stored. Pauses go to a
// sleeper that records them, and the history is read back from the file rather than asked of the
// scraper.
class Crawl : public ::testing::Test {
 protected:
  test::FakeMarketplace market;
  test::TempDir dir;
  test::RecordingSleeper sleeper;
  std::unique_ptr<Scraper> scraper;

  void SetUp() override {
    ASSERT_TRUE(SaveTokens(dir.path() / kTokenFileName, "fake-access-token", "fake-access-secret"));
    ScraperSettings settings;
    settings.ConsumerKey = "fake-consumer-key";
    settings.ConsumerSecret = "fake-consumer-secret";
    settings.APIURL = market.url();
    settings.WebsiteURL = market.url();
    settings.TokenFile = dir.path() / kTokenFileName;
    settings.History = std::make_shared<SellerHistoryFile>(dir.path() / kInventoryFileName);
    settings.sleep = sleeper.fn();
    auto built = NewScraper(std::move(settings));
    ASSERT_TRUE(built) << built.error().message();
    scraper = std::move(*built);
  }

  // Per seller, pages is the total, listings maps a page number written as a string to its items,
  // page_status and count_status make a request fail with that status, and hold lists pages whose
  // answers wait for release().
  void sellers(const bj::object& byName) { market.configure(bj::object{{"sellers", byName}}); }

  // Page numbers of the page requests, in arrival order.
  IDs pagesRequested() {
    // The request that asks for the page count has its own route and is not in here.
    IDs pages;
    for (const auto& r : market.requests_of("page")) pages.push_back(r.at("page").as_int64());
    return pages;
  }

  // Every request the fake saw was properly signed and named us.
  void expectAllSigned() {
    for (const auto& r : market.requests()) {
      const auto& obj = r.as_object();
      EXPECT_EQ(test::text(obj, "oauth_ok"), "true") << test::text(obj, "path") << ": " << test::text(obj, "oauth_error");
      EXPECT_EQ(test::text(obj, "user_agent"), "needledrop/1.0");
    }
  }

  // EXPECT rather than ASSERT, which needs a function returning void; on an error the empty list
  // keeps the test going.
  IDs history(const std::string& seller) {
    auto entry = GetUserInventory(dir.path() / kInventoryFileName, seller);
    EXPECT_TRUE(entry) << entry.error().message();
    return entry ? entry->RecordIDs : IDs{};
  }
};

TEST_F(Crawl, SellerWithNoPagesStillGetsAHistoryEntry) {
  test::LogCapture log;
  sellers({{"quiet", bj::object{{"pages", 0}}}});

  auto result = scraper->GetInventory("quiet");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->Username, "quiet");
  EXPECT_EQ(result->TotalRecords, 0);
  EXPECT_EQ(result->NewRecords, 0);
  EXPECT_TRUE(result->Listings.empty());
  EXPECT_EQ(result->Error, "");

  auto count = market.requests_of("count");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(test::text(count[0], "path"), "/users/quiet/inventory?page=1&per_page=1");
  EXPECT_TRUE(pagesRequested().empty());
  expectAllSigned();
  EXPECT_TRUE(sleeper.of(PauseKind::launch).empty());

  auto inventory = LoadInventoryJSON(dir.path() / kInventoryFileName);
  ASSERT_TRUE(inventory);
  ASSERT_TRUE(inventory->contains("quiet"));
  EXPECT_TRUE(inventory->at("quiet").RecordIDs.empty());
  EXPECT_FALSE(inventory->at("quiet").LastInventory.empty());

  EXPECT_TRUE(log.has_line("=== Starting inventory fetch for quiet ==="));
  EXPECT_TRUE(log.has_line("Found 0 previous records for quiet"));
  EXPECT_TRUE(log.has_line("Will process 0 pages (total: 0)"));
  EXPECT_TRUE(log.has_line("=== Finished fetching inventory for quiet, total records: 0 ==="));
}

TEST_F(Crawl, LargeInventoryIsCutToAHundredPagesTakenHighestFirst) {
  test::LogCapture log;
  // Pages 250 to 101 are never asked for. Of the hundred taken, three have listings and the rest
  // are empty.
  sellers({{"big", bj::object{{"pages", 250},
                              {"listings", bj::object{
                                               {"100", listings({listingJSON(1001), listingJSON(1002, false)})},
                                               {"50", listings({listingJSON(5001), listingJSON(5001)})},
                                               {"1", listings({listingJSON(11)})},
                                           }}}}});

  auto result = scraper->GetInventory("big");
  ASSERT_TRUE(result) << result.error().message();
  // One from page 100, where 1002 is filtered out, two from page 50 and one from page 1.
  EXPECT_EQ(result->TotalRecords, 4);
  EXPECT_EQ(result->NewRecords, 4);
  EXPECT_EQ(listingIDs(*result), (IDs{11, 1001, 5001, 5001}));  // an offer made twice is kept twice
  EXPECT_TRUE(log.has_line("Will process 100 pages (total: 250)"));
  // The running total is left open because it depends on which pages finished before.
  EXPECT_NE(log.text().find("Processed page 100: 1 listings, total so far: "), std::string::npos);
  EXPECT_NE(log.text().find("Processed page 50: 2 listings, total so far: "), std::string::npos);

  // Each of pages 100..1 once, 100 listings each, launched highest first
  // with at most three in flight. The page launched at position j waits for
  // j - 2 pages to finish, so it cannot reach the server before position
  // j - 2. It may reach it any time later: one slow request lets the other
  // two slots go round many times.
  IDs pages = pagesRequested();
  IDs expected(100);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sorted(pages), expected);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Launch position, counted from 0 for page 100. Page 97 is at position 3 and may arrive at
    // index 1 at the earliest, as 3 - 1 = 2.
    auto launched = static_cast<std::int64_t>(100 - pages[i]);
    EXPECT_LE(launched - static_cast<std::int64_t>(i), 2) << "page " << pages[i] << " arrived " << i;
  }
  for (const auto& r : market.requests_of("page")) EXPECT_EQ(r.at("per_page").as_int64(), 100);
  // Arrival order alone does not bound the overlap, so the peak the server counted is checked as
  // well.
  EXPECT_LE(market.stats().at("max_in_flight").as_int64(), 3);
  expectAllSigned();

  // The production pauses, as asked of the sleeper.
  auto launches = sleeper.of(PauseKind::launch);
  EXPECT_EQ(launches.size(), 100u);
  for (auto d : launches) EXPECT_EQ(d, 100ms);
  auto pagePauses = sleeper.of(PauseKind::page);
  EXPECT_EQ(pagePauses.size(), 100u);
  for (auto d : pagePauses) {
    EXPECT_GE(d, 250ms);
    EXPECT_LE(d, 749ms);
  }
  auto listingPauses = sleeper.of(PauseKind::listing);
  EXPECT_EQ(listingPauses.size(), 4u);  // one per retained listing
  for (auto d : listingPauses) {
    EXPECT_GE(d, 500ms);
    EXPECT_LE(d, 999ms);
  }
  EXPECT_EQ(scraper->rate_limiter().GetCurrentRate().first, 101);  // page count + 100 pages

  // The history holds one ID more than the result: 1002 failed the filter but was seen, and 5001
  // is stored twice.
  EXPECT_EQ(sorted(history("big")), (IDs{11, 1001, 1002, 5001, 5001}));
}

TEST_F(Crawl, StopsAtARecordThePreviousCrawlSaw) {
  test::LogCapture log;
  // ID 500 is the record the earlier crawl saw; page 5 lists it first, ahead of the unseen 501.
  ASSERT_TRUE(SaveInventoryJSON(dir.path() / kInventoryFileName, {{"returning", {"2024-01-01", {500}}}}));
  sellers({{"returning",
            bj::object{{"pages", 5},
                       {"hold", bj::array{5, 4, 3}},
                       {"listings", bj::object{{"5", listings({listingJSON(500), listingJSON(501)})},
                                               {"4", listings({listingJSON(401), listingJSON(402, false)})},
                                               {"3", listings({listingJSON(301)})},
                                               {"2", listings({listingJSON(201)})},
                                               {"1", listings({listingJSON(101)})}}}}}});

  BackgroundCrawl crawl(*scraper, market, "returning", {5, 4, 3});

  // Pages 5, 4 and 3 hold the three slots and have passed their stop check.
  ASSERT_TRUE(market.wait_until([&] { return pagesRequested().size() == 3; }));
  // Page 5 is answered alone and its stop awaited in the log before pages 4 and 3 go on. Otherwise
  // one of them could free its slot first, and page 2 might be requested before the stop was set.
  market.release("returning", {5});
  ASSERT_TRUE(market.wait_until([&] { return log.has_line("Found previously seen record on page 5, stopping"); }));
  market.release("returning", {4, 3});
  auto& result = crawl.join();

  ASSERT_TRUE(result) << result.error().message();
  // Pages 4 and 3 were already past their check and count; pages 2 and 1
  // got their slots after the stop and ended without a request.
  EXPECT_EQ(sorted(pagesRequested()), (IDs{3, 4, 5}));
  // 501 is missing because nothing after the known record on page 5 is taken, and 402 because of
  // the filter.
  EXPECT_EQ(listingIDs(*result), (IDs{301, 401}));
  EXPECT_TRUE(log.has_line("Found 1 previous records for returning"));
  EXPECT_TRUE(log.has_line("Processed page 5: 0 listings, total so far: 0"));
  expectAllSigned();

  // The stopping page adds no IDs; the newer IDs come first.
  IDs stored = history("returning");
  ASSERT_EQ(stored.size(), 4u);
  // Pages 4 and 3 may finish in either order, so the three new IDs are sorted before comparing;
  // 402 is among them although it was filtered out. The old ID must stay last.
  EXPECT_EQ(sorted(IDs(stored.begin(), stored.begin() + 3)), (IDs{301, 401, 402}));
  EXPECT_EQ(stored.back(), 500);
}

// The process stopping: pages in flight finish, no further page starts,
// and the history file stays as it was so the next crawl fetches the rest.
TEST_F(Crawl, StopRequestEndsTheCrawlAtAPageBoundaryAndKeepsTheHistory) {
  test::LogCapture log;
  // The date and the ID 900 serve as marks: both must be found unchanged after the stop.
  ASSERT_TRUE(SaveInventoryJSON(dir.path() / kInventoryFileName, {{"leaving", {"2024-01-01", {900}}}}));
  sellers({{"leaving",
            bj::object{{"pages", 5},
                       {"hold", bj::array{5, 4, 3}},
                       {"listings", bj::object{{"5", listings({listingJSON(501)})},
                                               {"4", listings({listingJSON(401)})},
                                               {"3", listings({listingJSON(301)})},
                                               {"2", listings({listingJSON(201)})},
                                               {"1", listings({listingJSON(101)})}}}}}});

  BackgroundCrawl crawl(*scraper, market, "leaving", {5, 4, 3});
  ASSERT_TRUE(market.wait_until([&] { return pagesRequested().size() == 3; }));
  // Asked while three pages are held and in flight, so pages 2 and 1 cannot have a slot yet when
  // the stop arrives.
  scraper->request_stop();
  market.release("leaving", {5, 4, 3});
  auto& result = crawl.join();

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(sorted(pagesRequested()), (IDs{3, 4, 5}));
  EXPECT_EQ(listingIDs(*result), (IDs{301, 401, 501}));
  auto inventory = LoadInventoryJSON(dir.path() / kInventoryFileName);
  ASSERT_TRUE(inventory);
  // Had 501 been stored, the next crawl would stop at page 5, and pages 2 and 1 would be lost to
  // it.
  EXPECT_EQ(inventory->at("leaving").RecordIDs, (IDs{900}));
  EXPECT_EQ(inventory->at("leaving").LastInventory, "2024-01-01");
  EXPECT_TRUE(log.has_line("Crawl of leaving stopped on request; its history is left as it was"));
}

TEST_F(Crawl, AtMostThreePagesAreInFlight) {
  // With each page held none can finish, so three in flight is a steady state to wait for and not
  // a passing one.
  sellers({{"busy", bj::object{{"pages", 6}, {"hold", bj::array{1, 2, 3, 4, 5, 6}}}}});

  BackgroundCrawl crawl(*scraper, market, "busy", {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(market.wait_until([&] { return market.stats().at("in_flight").as_int64() == 3; }));
  // The other three workers wait for a slot and have sent nothing.
  EXPECT_EQ(sorted(pagesRequested()), (IDs{4, 5, 6}));
  market.release("busy", {1, 2, 3, 4, 5, 6});
  auto& result = crawl.join();

  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(sorted(pagesRequested()), (IDs{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(market.stats().at("max_in_flight").as_int64(), 3);
}

TEST_F(Crawl, FailedPagesAreLoggedAndSkipped) {
  test::LogCapture log;
  bj::object badYear = listingJSON(21);
  // A string where an integer is expected makes the decoding of the whole page fail, not just of
  // this listing.
  badYear["release"].as_object()["year"] = "1999";
  sellers({{"flaky", bj::object{{"pages", 4},
                                {"page_status", bj::object{{"3", 404}}},
                                {"listings", bj::object{{"4", listings({listingJSON(41)})},
                                                        {"2", listings({badYear})},
                                                        {"1", listings({listingJSON(11)})}}}}}});

  auto result = scraper->GetInventory("flaky");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_TRUE(result->Success);
  // 41 reaches the caller but not the history, because page 4 lies above the failed pages 3 and 2.
  // 11 from page 1, below both, is stored.
  EXPECT_EQ(listingIDs(*result), (IDs{11, 41}));
  // Pages 3 and 2 failed, yet each was requested once: the crawl does not retry them itself.
  EXPECT_EQ(sorted(pagesRequested()), (IDs{1, 2, 3, 4}));
  EXPECT_TRUE(log.has_line("Error processing page 3: API returned status 404"));
  EXPECT_TRUE(log.has_line(
      "Error processing page 2: failed to decode response: json: cannot decode string into field "
      "listings[0].release.year of type integer"));
  // Page 4 was met before the pages that failed: the next crawl must not
  // stop there.
  EXPECT_EQ(sorted(history("flaky")), (IDs{11}));
}

TEST_F(Crawl, PageThatFailedIsFetchedAgainByTheNextCrawl) {
  auto shop = [](std::int64_t page2_status) {
    return bj::object{{"pages", 3},
                      {"page_status", bj::object{{"2", page2_status}}},
                      {"listings", bj::object{{"3", listings({listingJSON(31)})},
                                              {"2", listings({listingJSON(21)})},
                                              {"1", listings({listingJSON(11)})}}}};
  };
  sellers({{"shop", shop(500)}});
  auto first = scraper->GetInventory("shop");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(listingIDs(*first), (IDs{11, 31}));
  // 31 was returned but is left out, as storing it would make the next crawl stop on page 3 before
  // reaching page 2.
  EXPECT_EQ(sorted(history("shop")), (IDs{11}));

  sellers({{"shop", shop(200)}});
  auto second = scraper->GetInventory("shop");
  ASSERT_TRUE(second) << second.error().message();
  // 31 is not in the history and so comes back a second time, 21 is now served, and 11 on page 1
  // is known and not returned again.
  EXPECT_EQ(listingIDs(*second), (IDs{21, 31}));
  // The fake's record of requests runs on across sellers(), so this counts one request for page 2
  // from each crawl.
  EXPECT_EQ(std::ranges::count(pagesRequested(), 2), 2);
  EXPECT_EQ(sorted(history("shop")), (IDs{11, 21, 31}));
}

TEST_F(Crawl, RefusedPageCountFailsBeforeAnyPage) {
  sellers({{"private", bj::object{{"pages", 3}, {"count_status", 401}}}});
  auto result = scraper->GetInventory("private");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to get total pages: API returned status 401");
  EXPECT_EQ(market.requests_of("count").size(), 1u);
  EXPECT_TRUE(pagesRequested().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "user_inventories.json"));
}

TEST_F(Crawl, UnreadableHistoryFailsBeforeAnyRequest) {
  std::ofstream(dir.path() / "user_inventories.json") << "{broken";
  sellers({{"anyone", bj::object{{"pages", 1}}}});
  auto result = scraper->GetInventory("anyone");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "failed to load previous inventory: failed to load inventory: failed to unmarshal inventory: "))
      << result.error().message();
  EXPECT_TRUE(market.requests().empty());
}

TEST_F(Crawl, SellerNameFillsOnePathSegment) {
  struct Case {
    std::string name;
    std::string path;
  };
  // Reserved characters are escaped, so a slash in the name does not start a new segment. The dots
  // in the second case are escaped because a bare .. segment may be resolved to the parent path.
  // Non-ASCII letters are escaped byte by byte in UTF-8: Ü becomes %C3%9C.
  const Case cases[] = {
      {"a/b?c d&e", "/users/a%2Fb%3Fc%20d%26e/inventory?page=1&per_page=1"},
      {"..", "/users/%2E%2E/inventory?page=1&per_page=1"},
      {"Ünïcode#1", "/users/%C3%9Cn%C3%AFcode%231/inventory?page=1&per_page=1"},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case, or the count below would be more than one.
    market.reset();
    sellers({{c.name, bj::object{{"pages", 1}, {"listings", bj::object{{"1", listings({listingJSON(7)})}}}}}});
    auto result = scraper->GetInventory(c.name);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->TotalRecords, 1) << c.name;
    auto count = market.requests_of("count");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(test::text(count[0], "path"), c.path);
    // The fake decodes the path back to the name as given, and the history is looked up by that
    // raw name too.
    EXPECT_EQ(test::text(count[0], "seller"), c.name);
    expectAllSigned();
    EXPECT_EQ(history(c.name), IDs{7});
  }
}

TEST_F(Crawl, ConcurrentCrawlsShareTheTrackerAndBothReachTheHistory) {
  sellers({{"one", bj::object{{"pages", 3}, {"listings", bj::object{{"2", listings({listingJSON(12)})}}}}},
           {"two", bj::object{{"pages", 3}, {"listings", bj::object{{"3", listings({listingJSON(23)})}}}}}});
  BackgroundCrawl a(*scraper, market, "one", {}), b(*scraper, market, "two", {});
  auto& one = a.join();
  auto& two = b.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(listingIDs(*one), IDs{12});
  EXPECT_EQ(listingIDs(*two), IDs{23});
  // Both crawls write the same file, so a save that rewrote it from a stale copy would lose the
  // other seller.
  EXPECT_EQ(history("one"), IDs{12});
  EXPECT_EQ(history("two"), IDs{23});
  // One count request and three pages for each of the two sellers: 2 * (1 + 3) = 8.
  EXPECT_EQ(scraper->rate_limiter().GetCurrentRate().first, 8);
  expectAllSigned();
}

TEST(CrawlTransport, UnreachableMarketplaceFailsThePageCount) {
  test::TempDir dir;
  ASSERT_TRUE(SaveTokens(dir.path() / kTokenFileName, "t", "s"));
  ScraperSettings settings;
  // The trailing slash must not be doubled in the address the error shows.
  settings.APIURL = "http://127.0.0.1:1/";  // nothing listens there
  settings.TokenFile = dir.path() / kTokenFileName;
  settings.History = std::make_shared<SellerHistoryFile>(dir.path() / kInventoryFileName);
  settings.sleep = [](PauseKind, std::chrono::nanoseconds) {};
  auto scraper = NewScraper(std::move(settings));
  ASSERT_TRUE(scraper) << scraper.error().message();
  auto result = (*scraper)->GetInventory("x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "failed to get total pages: failed to make request: Get \"http://127.0.0.1:1/users/x/inventory?page=1&per_page=1\": "))
      << result.error().message();
}

}  // namespace
}  // namespace nd::scraper
