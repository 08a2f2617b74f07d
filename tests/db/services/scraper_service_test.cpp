// The ingestion service against real PostgreSQL and the fake marketplace
// (tests/fakes/marketplace.py), with the crawl's pauses returning at once.

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "models/models.hpp"
#include "models/seller_history_queries.hpp"
#include "scraper/auth.hpp"
#include "scraper/inventory.hpp"
#include "services/scraper_service.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/marketplace_database_test.hpp"
#include "support/temp_dir.hpp"
#include "support/test_database.hpp"

namespace nd::services {
namespace {

namespace bj = boost::json;
using models::Listing;
using models::Record;
using models::Seller;

// One offer as the marketplace sends it; the defaults pass the keeper filter.
struct Offer {
  std::int64_t release = 1;
  std::string seller = "shop";
  double price = 10;
  std::string currency = "EUR";
  std::string condition = "Very Good Plus (VG+)";
  std::string artist = "Artist";
  std::string title = "Title";
  std::vector<std::string> labels = {"Label"};
  std::string catno = {};  // empty: the key is left out
  std::vector<std::string> genres = {};
  std::vector<std::string> styles = {};
  std::int64_t year = 0;  // 0: the key is left out
  std::optional<double> vgPlus = {};

  // Starts from the keys sent with every offer and adds catno, year and price_suggestions only
  // when they are set, so a test can send a release without them. Empty labels, genres or styles
  // are still sent, as [].
  bj::object json() const {
    bj::object release_{
        {"id", release},
        {"title", title},
        {"artist", artist},
        {"format", bj::array{"LP, Album"}},
        {"label", bj::value_from(labels)},
        {"genre", bj::value_from(genres)},
        {"style", bj::value_from(styles)},
        {"stats", bj::object{{"community", bj::object{{"in_wantlist", 9}, {"in_collection", 2}}}}},
    };
    if (!catno.empty()) release_["catno"] = catno;
    if (year != 0) release_["year"] = year;
    if (vgPlus) {
      // The suggestion is filed under VG+ whatever the offer's own condition is, and uses the
      // offer's currency: vgPlus 12.5 with EUR is expected back as "12.50 EUR".
      release_["price_suggestions"] =
          bj::object{{"Very Good Plus (VG+)", bj::object{{"value", *vgPlus}, {"currency", currency}}}};
    }
    // The listing id is seven times the release id, so release 9 is offered as listing 63 and a
    // test that expects 9 tells the two ids apart.
    return bj::object{{"id", release * 7},
                      {"condition", condition},
                      {"price", bj::object{{"value", price}, {"currency", currency}}},
                      {"seller", bj::object{{"id", 1}, {"username", seller}}},
                      {"release", release_}};
  }
};

// Pages of one seller: page number -> offers.
bj::object inventory(const std::vector<std::pair<int, std::vector<Offer>>>& pages, bj::array hold = {}) {
  bj::object listings;
  // The highest page number becomes the seller's page count, so pages need not be given in order;
  // pages 1 and 3 alone would announce three pages.
  int highest = 0;
  for (const auto& [page, offers] : pages) {
    bj::array a;
    for (const Offer& o : offers) a.push_back(o.json());
    listings[std::to_string(page)] = std::move(a);
    highest = std::max(highest, page);
  }
  // Requests for the page numbers in hold stay unanswered until the test calls release() for them.
  return bj::object{{"pages", highest}, {"listings", listings}, {"hold", hold}};
}

using Strings = std::optional<std::vector<std::string>>;
// The optional keeps null (nullopt) and an empty list apart when the two are compared.
Strings list(const models::StringSlice& s) { return s; }

// Restores the handle's statement listener when the test ends.
class ListenerScope {
 public:
  ListenerScope(database::DB& db, std::function<void(std::string_view)> fn) : db_(db) {
    db_.set_statement_listener(std::move(fn));
  }
  // Clears the listener instead of putting back an earlier one, so use one scope per handle at a
  // time. Declare the scope after the locals its callback captures: it is then destroyed first,
  // and the callback cannot outlive them.
  ~ListenerScope() { db_.set_statement_listener(nullptr); }

 private:
  database::DB& db_;
};

class Ingestion : public test::MarketplaceDatabaseTest {
 protected:
  test::TempDir dir;
  std::shared_ptr<ScraperService> service;

  void SetUp() override {
    MarketplaceDatabaseTest::SetUp();
    market().configure(bj::object{});
    ASSERT_TRUE(scraper::SaveTokens(dir.path() / scraper::kTokenFileName, "fake-access-token", "fake-access-secret"));
    auto built = NewScraperService(test_database().handle(), settings());
    ASSERT_TRUE(built) << built.error().message();
    service = *built;
  }

  // Each call creates a new history object over the same file in the test's directory, so a second
  // service built from settings() shares the first one's history on disk.
  scraper::ScraperSettings settings(std::string apiURL = {}) {
    scraper::ScraperSettings s;
    s.ConsumerKey = "fake-consumer-key";
    s.ConsumerSecret = "fake-consumer-secret";
    s.APIURL = apiURL.empty() ? market().url() : apiURL;
    s.WebsiteURL = s.APIURL;
    s.TokenFile = dir.path() / scraper::kTokenFileName;
    s.History = std::make_shared<scraper::SellerHistoryFile>(dir.path() / scraper::kInventoryFileName);
    // Replaces the crawl's pauses with a function that returns at once.
    s.sleep = [](scraper::PauseKind, std::chrono::nanoseconds) {};
    return s;
  }

  // Replaces the sellers configured before. After sellers({}) a crawl of any seller fails with
  // status 404 on the page count.
  void sellers(const bj::object& byName) { market().configure(bj::object{{"sellers", byName}}); }

  // Uses EXPECT because ASSERT needs a function returning void. After a failure the caller gets a
  // default result and goes on, so this also works as the body of a thread. A test that expects
  // the crawl to fail calls the service directly.
  scraper::ScraperResult scrape(const std::string& seller) {
    auto result = service->ScrapeUserInventory(seller);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : scraper::ScraperResult{};
  }

  // Sorted so that tests can index the rows: with releases 101 and 102 stored, the first element
  // is 101.
  std::vector<Record> records() { return *db().model<Record>().order("discogs_id").find(); }
  std::vector<Seller> allSellers() { return *db().model<Seller>().order("name").find(); }
  // Record and Seller are preloaded because listingKeys() reads fields of both. No order is asked
  // for, which is why listingKeys() sorts.
  std::vector<Listing> listings() { return *db().model<Listing>().preload("Record").preload("Seller").find(); }

  // A pool whose writes give up quickly: a lock wait ends after 100 ms and
  // a listing's tries after 600 ms.
  std::shared_ptr<database::DB> quick_database() {
    database::PoolLimits quick;
    quick.connection.write_timeout = std::chrono::milliseconds(600);
    quick.connection.lock_timeout = std::chrono::milliseconds(100);
    auto opened = test_database().open_with(quick);
    EXPECT_TRUE(opened);
    return opened;
  }

  // Crawls "shop" while another session's transaction, having run `sql`
  // (a lock), stays open; it ends once the crawl has.
  Result<scraper::ScraperResult> crawl_while_another_session_holds(ScraperService& crawler, const std::string& sql) {
    auto holder = test_database().open_with({});
    EXPECT_TRUE(holder);
    auto lock = holder->begin();
    EXPECT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(lock->exec(sql));
    auto crawled = crawler.ScrapeUserInventory("shop");
    EXPECT_TRUE(lock->rollback());
    return crawled;
  }

  // (release, seller, price, condition) of every stored listing, sorted.
  std::vector<std::string> listingKeys() {
    // Duplicates are kept, so a listing stored twice shows up as a second equal key. The price is
    // printed with two decimals: release 101 from shop at 25.5 gives "101 shop 25.50" followed by
    // the condition.
    std::vector<std::string> keys;
    for (const Listing& l : listings()) {
      keys.push_back(fmt::format("{} {} {:.2f} {}", l.Record.DiscogsID, l.Seller.Name, l.RecordPrice, l.MediaCondition));
    }
    // The order is that of text, not of numbers, and expected lists must follow it: "7 shop 15.00"
    // comes before "7 shop 20.00", and at equal price "Good" comes before "Very Good".
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

// Crawls one offer with every optional key and one without them, then checks the columns each
// produces, including what a missing key turns into.
TEST_F(Ingestion, StoresListingsWithTheirRecordsAndSellers) {
  test::LogCapture log;
  Offer full{.release = 101, .price = 25.5, .condition = "Near Mint (NM or M-)", .artist = "Can",
             .title = "Tago Mago", .labels = {"United Artists", "Spoon"}, .catno = "UAS 29 211",
             .genres = {"Rock", "Electronic"}, .styles = {"Krautrock"}, .year = 1971, .vgPlus = 12.5};
  Offer bare{.release = 102, .price = 8, .labels = {}};  // no catno, year, labels or suggestion
  sellers({{"shop", inventory({{1, {full, bare}}})}});

  auto result = scrape("shop");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.Username, "shop");
  EXPECT_EQ(result.TotalRecords, 2);
  EXPECT_TRUE(log.has_line("Starting scrape for user: shop"));
  EXPECT_TRUE(log.has_line("Successfully scraped 2 listings for user shop"));

  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);
  const Record& a = stored[0];
  EXPECT_EQ(a.DiscogsID, "101");
  EXPECT_EQ(a.Artist, "Can");
  EXPECT_EQ(a.Title, "Tago Mago");
  // The offer's format is "LP, Album"; only the part before the comma is stored.
  EXPECT_EQ(a.Format, "LP");
  EXPECT_EQ(a.Label, "United Artists, Spoon");
  EXPECT_EQ(a.Catno, std::optional<std::string>("UAS 29 211"));
  EXPECT_EQ(a.Wants, 9);
  EXPECT_EQ(a.Haves, 2);
  EXPECT_EQ(list(a.Genres), Strings({"Rock", "Electronic"}));
  EXPECT_EQ(list(a.Styles), Strings({"Krautrock"}));
  // The offer is Near Mint, yet the stored suggestion is the VG+ one, the only one sent.
  EXPECT_EQ(a.SuggestedPrice, "12.50 EUR");
  EXPECT_EQ(a.Year, std::optional<std::int64_t>(1971));
  // The offer carries no date, so this value is set while storing.
  EXPECT_FALSE(a.Added.is_zero());
  EXPECT_FALSE(a.CreatedAt.is_zero());

  const Record& b = stored[1];
  EXPECT_EQ(b.DiscogsID, "102");
  EXPECT_EQ(b.Catno, std::optional<std::string>(""));  // empty text, not NULL
  EXPECT_EQ(b.Label, "");
  // Unlike catno, a year that was not sent stays null.
  EXPECT_EQ(b.Year, std::nullopt);
  EXPECT_EQ(list(b.Genres), Strings(std::vector<std::string>{}));  // [], not null
  EXPECT_EQ(b.SuggestedPrice, "");

  auto shops = allSellers();
  ASSERT_EQ(shops.size(), 1u);
  EXPECT_EQ(shops[0].Name, "shop");
  // The seller object in the offer has no currency; the value comes from the offer's price.
  EXPECT_EQ(shops[0].Currency, "EUR");

  auto rows = listings();
  ASSERT_EQ(rows.size(), 2u);
  for (const Listing& l : rows) {
    EXPECT_EQ(l.SellerID, shops[0].ID);
    EXPECT_TRUE(l.Kept);
    EXPECT_FALSE(l.Evaluated);
    EXPECT_FALSE(l.PredictedKeeper);
    EXPECT_EQ(l.Score, 0);
  }
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"101 shop 25.50 Near Mint (NM or M-)",
                                                     "102 shop 8.00 Very Good Plus (VG+)"}));
}

// A listing is known by release, seller, price and condition together. Meeting it again adds no
// row, but the record and seller it points to still take the new values.
TEST_F(Ingestion, KnownListingIsNotStoredTwiceWhileRecordAndSellerRefresh) {
  sellers({{"shop", inventory({{1, {Offer{.release = 7, .price = 20, .artist = "Old", .catno = "C1", .year = 1980,
                                          .vgPlus = 15}}}})}});
  scrape("shop");

  // Seen again: the same offer (price sent with an extra decimal), the same
  // release at another price and in another condition, and the release from
  // a second seller; the shop now prices in USD and the record lost its
  // year, label and suggestion.
  Offer again{.release = 7, .price = 20.001, .currency = "USD", .artist = "New", .labels = {}, .catno = "C2"};
  // Each copy differs from the repeated offer in one part of the listing's identity, here the
  // price and below the condition, so each has to become a row of its own.
  Offer cheaper = again;
  cheaper.price = 15;
  Offer worn = again;
  worn.condition = "Good Plus (G+)";
  Offer elsewhere{.release = 7, .seller = "other", .price = 30, .currency = "GBP", .artist = "Newest",
                  .genres = {"Jazz"}};
  sellers({{"shop", inventory({{1, {again, cheaper, worn}}})}, {"other", inventory({{1, {elsewhere}}})}});
  // The history would stop the shop's crawl at its first offer.
  ASSERT_TRUE(scraper::SaveInventoryJSON(dir.path() / scraper::kInventoryFileName, {}));
  // The order matters for the checks on the record: the other seller is crawled last, so its offer
  // supplies the final fields.
  scrape("shop");
  scrape("other");

  // Five offers were seen and four rows remain: 20.001 matches the stored 20.00, while the lower
  // price, the worse condition and the second seller each add a row.
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"7 other 30.00 Very Good Plus (VG+)",
                                                     "7 shop 15.00 Very Good Plus (VG+)",
                                                     "7 shop 20.00 Good Plus (G+)",
                                                     "7 shop 20.00 Very Good Plus (VG+)"}));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Artist, "Newest");  // the latest listing's fields win
  EXPECT_EQ(stored[0].Label, "Label");
  // A missing catno does overwrite: the shop's second crawl sent "C2", and the last offer, sent
  // without one, leaves empty text.
  EXPECT_EQ(stored[0].Catno, std::optional<std::string>(""));
  EXPECT_EQ(stored[0].SuggestedPrice, "");
  EXPECT_EQ(list(stored[0].Genres), Strings({"Jazz"}));
  EXPECT_EQ(stored[0].Year, std::optional<std::int64_t>(1980));  // no year given: kept

  auto shops = allSellers();
  ASSERT_EQ(shops.size(), 2u);
  EXPECT_EQ(shops[0].Name, "other");
  EXPECT_EQ(shops[0].Currency, "GBP");
  EXPECT_EQ(shops[1].Name, "shop");
  // The first crawl stored EUR for this seller; the second one changed it.
  EXPECT_EQ(shops[1].Currency, "USD");
}

TEST_F(Ingestion, ListingThatCannotBeStoredIsLoggedAndSkipped) {
  test::LogCapture log;
  sellers({{"shop", inventory({{1, {Offer{.release = 1, .price = 10}, Offer{.release = 2, .price = 10000},
                                    Offer{.release = 3, .price = 9999.99}}}})}});

  auto result = scrape("shop");
  EXPECT_TRUE(result.Success);
  EXPECT_EQ(result.TotalRecords, 3);  // offered, not stored
  EXPECT_EQ(result.Stored, 2);
  EXPECT_EQ(result.Failed, 1);
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"1 shop 10.00 Very Good Plus (VG+)",
                                                     "3 shop 9999.99 Very Good Plus (VG+)"}));
  auto stored = records();
  ASSERT_EQ(stored.size(), 2u);  // the failed listing's record went with it
  EXPECT_EQ(stored[1].DiscogsID, "3");
  EXPECT_NE(log.text().find("Failed to save listing 2: failed to create listing: "), std::string::npos) << log.text();
  EXPECT_TRUE(log.has_line("Successfully scraped 3 listings for user shop"));
  // No retry can store it: the next crawl need not fetch it again.
  auto history = scraper::GetUserInventory(dir.path() / scraper::kInventoryFileName, "shop");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->RecordIDs, (std::vector<std::int64_t>{1, 2, 3}));
}

// The fake answers the page count request with 401, so the crawl ends before any offer is read.
// The error text shows the prefix that each layer adds.
TEST_F(Ingestion, FailedCrawlStoresNothing) {
  test::LogCapture log;
  sellers({{"shop", bj::object{{"pages", 1}, {"count_status", 401}}}});

  auto result = service->ScrapeUserInventory("shop");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to scrape inventory: failed to get total pages: API returned status 401");
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(log.has_line("Starting scrape for user: shop"));
  EXPECT_EQ(log.text().find("Successfully scraped"), std::string::npos);
}

// The listener plays the other writer: on the first lookup of release 555 it inserts a row for
// that release. The service has to end up updating that row, where a plain insert would clash with
// it.
TEST_F(Ingestion, RecordStoredByAnotherWriterMeanwhileIsUpdatedNotLost) {
  test::LogCapture log;
  sellers({{"shop", inventory({{1, {Offer{.release = 555, .artist = "Ours", .catno = "X"}}}})}});
  std::atomic<bool> raced = false;
  ListenerScope scope(db(), [&](std::string_view line) {
    // The exchange lets the insert happen once; later lookups of the same release pass through
    // untouched.
    if (line.find("SELECT") != std::string_view::npos && line.find("\"discogs_record\"") != std::string_view::npos &&
        line.find("'555'") != std::string_view::npos && !raced.exchange(true)) {
      test_database().exec(
          "INSERT INTO discogs_record (discogs_id, artist, title, year, created_at, updated_at) "
          "VALUES ('555', 'Theirs', 'Theirs', 1960, now(), now())");
    }
  });

  scrape("shop");
  // Without this check the test would also pass if no statement had matched and no row had been
  // inserted in between.
  ASSERT_TRUE(raced);
  EXPECT_EQ(log.text().find("Failed to save listing"), std::string::npos) << log.text();
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Artist, "Ours");
  EXPECT_EQ(stored[0].Catno, std::optional<std::string>("X"));
  // The crawled offer has no year, so 1960 can only come from the other writer's row: it was
  // updated and not replaced.
  EXPECT_EQ(stored[0].Year, std::optional<std::int64_t>(1960));
  EXPECT_EQ(listingKeys(), std::vector<std::string>{"555 shop 10.00 Very Good Plus (VG+)"});
}

// An exception thrown while one listing is being stored must undo that listing's transaction, be
// logged, and leave the next listing unaffected.
TEST_F(Ingestion, ThrownFailureRollsBackThatListingOnly) {
  test::LogCapture log;
  sellers({{"shop", inventory({{1, {Offer{.release = 201}, Offer{.release = 202}}}})}});
  std::atomic<bool> thrown = false;
  ListenerScope scope(db(), [&](std::string_view line) {
    // Only the first listing insert throws, which is the one for release 201; the insert for 202
    // finds the flag already set.
    if (line.find("INSERT INTO \"discogs_listing\"") != std::string_view::npos && !thrown.exchange(true)) {
      throw std::runtime_error("listener gave up");
    }
  });

  auto result = scrape("shop");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(result.TotalRecords, 2);
  EXPECT_TRUE(log.has_line("Failed to save listing 201: unexpected failure: listener gave up")) << log.text();
  EXPECT_EQ(listingKeys(), std::vector<std::string>{"202 shop 10.00 Very Good Plus (VG+)"});
  auto stored = records();
  // The record of 201 was written before its listing, in the same transaction, so it is gone too.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].DiscogsID, "202");
}

// Lets the first two threads that reach a statement wait for each other
// (for at most a second), so that two ingestions meet at the same step if
// nothing keeps them apart.
class Rendezvous {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    // Arrivals after the second return at once, so later lookups cost no time. Calls are counted,
    // not threads: a second call from the same thread counts as well.
    if (++arrived_ > 2) return;
    cv_.notify_all();
    // The second arrival finds the condition already true and does not block. If a lock keeps the
    // other thread away, the first one gives up after a second and goes on, so the test cannot
    // hang here.
    cv_.wait_for(lock, std::chrono::seconds(1), [this] { return arrived_ >= 2; });
  }

 private:
  // Guards arrived_, which both crawls change.
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST_F(Ingestion, TwoCrawlsOfOneSellerAtOnceStoreEachListingOnce) {
  test::LogCapture log;
  // The two crawls get the same offers in opposite orders, so they store
  // different records first and both look for the new seller.
  std::vector<Offer> offers{Offer{.release = 301, .price = 11}, Offer{.release = 302, .price = 12},
                            Offer{.release = 303, .price = 13}};
  std::vector<std::thread> crawls;
  for (int i = 0; i < 2; ++i) {
    // Page 1 is held, so the crawl started next stops at its page request. The configuration has
    // to be in place before the thread starts.
    sellers({{"shop", inventory({{1, offers}}, bj::array{1})}});
    crawls.emplace_back([this] { scrape("shop"); });
    // Its page request is held with the offers of this moment.
    ASSERT_TRUE(market().wait_until([&] { return market().stats().at("in_flight").as_int64() == i + 1; }));
    // The first crawl holds 301, 302, 303 and the second gets 303, 302, 301. Without a lock around
    // the seller, storing in opposite orders could also make the two wait for each other's rows.
    std::reverse(offers.begin(), offers.end());
  }
  Rendezvous sellerLookup;
  // Installed while both crawls are held and have no offers to store yet, so neither can look up
  // the seller unobserved.
  ListenerScope scope(db(), [&](std::string_view line) {
    if (line.find("SELECT") != std::string_view::npos && line.find("FROM \"discogs_seller\"") != std::string_view::npos) {
      sellerLookup.arrive();
    }
  });
  market().release("shop", {1});
  // The crawls must end before the scope and the rendezvous go, since their statements call the
  // listener.
  for (auto& t : crawls) t.join();

  EXPECT_EQ(allSellers().size(), 1u);
  EXPECT_EQ(records().size(), 3u);
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"301 shop 11.00 Very Good Plus (VG+)",
                                                     "302 shop 12.00 Very Good Plus (VG+)",
                                                     "303 shop 13.00 Very Good Plus (VG+)"}));
  EXPECT_EQ(log.text().find("Failed to save listing"), std::string::npos) << log.text();
}

// A second service on its own connection pool stands for another server
// process on the database: while it is inside the transaction that inserts
// the seller, a crawl of that seller here waits in the database, and then
// finds the seller instead of inserting it again.
TEST_F(Ingestion, CrawlWaitsForAnotherInstanceStoringTheSameSeller) {
  test::LogCapture log;
  auto other_db = test_database().open_with({});
  ASSERT_TRUE(other_db);
  auto other = NewScraperService(other_db, settings());
  ASSERT_TRUE(other) << other.error().message();
  test::Gate seller_inserted;
  // The listener sits on the other instance's handle only. Blocking inside it keeps that
  // instance's transaction open, while statements of the crawl here run freely.
  ListenerScope scope(*other_db, [&](std::string_view line) {
    if (line.find("INSERT INTO \"discogs_seller\"") != std::string_view::npos) seller_inserted.wait();
  });

  sellers({{"shop", inventory({{1, {Offer{.release = 401, .price = 11}}}})}});
  std::thread elsewhere([&] { EXPECT_TRUE((*other)->ScrapeUserInventory("shop")); });
  // Once the other instance reaches its seller insert it already has its offers, so the sellers
  // can be reconfigured for the second crawl without changing the first.
  seller_inserted.wait_for_entered(1);
  // Another release, so that only the seller is shared.
  sellers({{"shop", inventory({{1, {Offer{.release = 402, .price = 12}}}})}});
  std::thread here([&] { scrape("shop"); });
  // Waits up to ten seconds for exactly one session to queue for an advisory lock. The result is
  // kept and checked after the joins, because leaving the test here would abandon two running
  // threads, one of them blocked at the gate.
  const bool waited = market().wait_until([&] {
    // pg_locks covers the whole server, so the join limits the count to this test's database.
    auto n = db().raw(
        "SELECT count(*) FROM pg_locks JOIN pg_database d ON d.oid = database "
        "WHERE locktype = 'advisory' AND NOT granted AND d.datname = current_database()");
    // A failed query counts as zero waiters and is tried again.
    return n && n->get<std::int64_t>(0, 0).value_or(0) == 1;
  }, std::chrono::seconds(10));
  seller_inserted.open();
  here.join();
  elsewhere.join();

  EXPECT_TRUE(waited);
  EXPECT_EQ(allSellers().size(), 1u);
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"401 shop 11.00 Very Good Plus (VG+)",
                                                     "402 shop 12.00 Very Good Plus (VG+)"}));
  EXPECT_EQ(log.text().find("Failed to save listing"), std::string::npos) << log.text();
}

// Another session holds the listing table locked for longer than the
// write deadline: every try of every listing runs into the lock time-out.
// The crawl says so, and leaves its history so that the next crawl, with
// the lock gone, stores every listing, each once.
TEST_F(Ingestion, CrawlWhileATableIsLockedFailsAndTheNextCrawlStoresEveryListingOnce) {
  test::LogCapture log;
  auto crawler = NewScraperService(quick_database(), settings());
  ASSERT_TRUE(crawler) << crawler.error().message();
  sellers({{"shop", inventory({{2, {Offer{.release = 21}, Offer{.release = 22}}},
                               {1, {Offer{.release = 11}, Offer{.release = 12}}}})}});

  auto locked = crawl_while_another_session_holds(**crawler, "LOCK TABLE discogs_listing IN ACCESS EXCLUSIVE MODE");

  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("failed to scrape inventory: listings stored: 0, failed: 4: "))
      << locked.error().message();
  EXPECT_NE(locked.error().message().find("lock timeout"), std::string::npos) << locked.error().message();
  EXPECT_NE(log.text().find("Storing listing 21 failed, trying again in "), std::string::npos);
  EXPECT_NE(log.text().find("Failed to save listing 21: "), std::string::npos);
  EXPECT_TRUE(listingKeys().empty());
  const auto board = (*crawler)->Progress();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].listings_failed, 4);

  auto again = (*crawler)->ScrapeUserInventory("shop");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Stored, 4);
  EXPECT_EQ(again->Failed, 0);
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{
                               "11 shop 10.00 Very Good Plus (VG+)", "12 shop 10.00 Very Good Plus (VG+)",
                               "21 shop 10.00 Very Good Plus (VG+)", "22 shop 10.00 Very Good Plus (VG+)"}));
}

// Another session holds one release's record row past the write deadline:
// the listings around it are stored, and the history keeps only what the
// crawl met after it, so the next crawl reaches it again.
TEST_F(Ingestion, ListingThatStaysLockedIsFetchedAgainByTheNextCrawl) {
  auto crawler = NewScraperService(quick_database(), settings());
  ASSERT_TRUE(crawler) << crawler.error().message();
  test_database().exec(
      "INSERT INTO discogs_record (discogs_id, artist, title, created_at, updated_at) "
      "VALUES ('2', 'Artist', 'Title', now(), now())");
  sellers({{"shop", inventory({{1, {Offer{.release = 1}, Offer{.release = 2}, Offer{.release = 3}}}})}});

  auto locked =
      crawl_while_another_session_holds(**crawler, "SELECT id FROM discogs_record WHERE discogs_id = '2' FOR UPDATE");

  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("failed to scrape inventory: listings stored: 2, failed: 1: "))
      << locked.error().message();
  auto history = scraper::GetUserInventory(dir.path() / scraper::kInventoryFileName, "shop");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->RecordIDs, std::vector<std::int64_t>{3});

  auto again = (*crawler)->ScrapeUserInventory("shop");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Stored, 1);
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{"1 shop 10.00 Very Good Plus (VG+)",
                                                     "2 shop 10.00 Very Good Plus (VG+)",
                                                     "3 shop 10.00 Very Good Plus (VG+)"}));
}

// Restarts the shared test cluster while the first listing's transaction is
// open: storing waits for the database to come back and tries again.
TEST_F(Ingestion, CrawlRecoversAfterTheDatabaseRestarts) {
  const char* restart = std::getenv("ND_TEST_PG_RESTART");
  if (!restart || !*restart) GTEST_SKIP() << "ND_TEST_PG_RESTART is not set";
  sellers({{"shop", inventory({{2, {Offer{.release = 21}, Offer{.release = 22}}},
                               {1, {Offer{.release = 11}, Offer{.release = 12}}}})}});
  std::atomic<bool> restarted = false;
  {
    ListenerScope scope(db(), [&](std::string_view line) {
      if (line.find("INSERT INTO \"discogs_listing\"") != std::string_view::npos && !restarted.exchange(true)) {
        EXPECT_EQ(std::system(restart), 0) << restart;
      }
    });
    auto first = service->ScrapeUserInventory("shop");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Stored, 4);
  }
  ASSERT_TRUE(restarted);
  auto second = service->ScrapeUserInventory("shop");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(listingKeys(), (std::vector<std::string>{
                               "11 shop 10.00 Very Good Plus (VG+)", "12 shop 10.00 Very Good Plus (VG+)",
                               "21 shop 10.00 Very Good Plus (VG+)", "22 shop 10.00 Very Good Plus (VG+)"}));
}

// A stop asked for while the first of three listings is being stored: that
// one is kept, the other two are not, and the crawl does not claim success.
TEST_F(Ingestion, CrawlStoppedMidPageReportsWhatWasNotStored) {
  sellers({{"shop", inventory({{1, {Offer{.release = 1}, Offer{.release = 2}, Offer{.release = 3}}}})}});
  ListenerScope scope(db(), [&](std::string_view line) {
    if (line.find("INSERT INTO \"discogs_listing\"") != std::string_view::npos) service->stop_crawls();
  });
  auto result = service->ScrapeUserInventory("shop");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "failed to scrape inventory: listings stored: 1, failed: 2: left unstored: the server is stopping");
  EXPECT_EQ(listingKeys(), std::vector<std::string>{"1 shop 10.00 Very Good Plus (VG+)"});
}

// The history table goes away while the crawl stores its listing: what was
// stored stays, and the crawl fails for the history it could not write.
TEST_F(Ingestion, HistoryThatCannotBeWrittenFailsTheCrawl) {
  auto cfg = std::make_shared<config::Config>(config::defaults());
  cfg->External.DiscogsConsumerKey = "fake-consumer-key";
  cfg->External.DiscogsConsumerSecret = "fake-consumer-secret";
  cfg->External.DiscogsAPIURL = cfg->External.DiscogsWebsiteURL = market().url();
  cfg->State.TokenFile = (dir.path() / scraper::kTokenFileName).string();
  cfg->State.SellerHistoryStore = config::HistoryStore::database;
  auto built = NewScraperService(test_database().handle(), cfg);
  ASSERT_TRUE(built) << built.error().message();
  sellers({{"shop", inventory({{1, {Offer{.release = 5}}}})}});
  std::atomic<bool> moved = false;
  std::optional<Result<scraper::ScraperResult>> result;
  {
    ListenerScope scope(db(), [&](std::string_view line) {
      if (line.find("INSERT INTO \"discogs_listing\"") != std::string_view::npos && !moved.exchange(true)) {
        test_database().exec("ALTER TABLE seller_history RENAME TO seller_history_away");
      }
    });
    result = (*built)->ScrapeUserInventory("shop");
  }
  test_database().exec("ALTER TABLE seller_history_away RENAME TO seller_history");
  ASSERT_TRUE(moved);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().message().starts_with(
      "failed to scrape inventory: listings stored: 1, failed: 0: failed to update the seller history: "))
      << result->error().message();
  EXPECT_EQ(listingKeys(), std::vector<std::string>{"5 shop 10.00 Very Good Plus (VG+)"});
}

TEST_F(Ingestion, StatisticsCountRowsAndShowThePacing) {
  auto before = service->GetScrapingStats();
  ASSERT_TRUE(before) << before.error().message();
  // Comparing the serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(bj::serialize(*before),
            R"({"total_listings":0,"total_records":0,"total_sellers":0,"current_requests":0,"current_sleep_time":"0s"})");

  sellers({{"shop", inventory({{1, {Offer{.release = 1}, Offer{.release = 2}}}})}});
  scrape("shop");
  auto after = service->GetScrapingStats();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->at("total_listings").as_int64(), 2);
  EXPECT_EQ(after->at("total_records").as_int64(), 2);
  EXPECT_EQ(after->at("total_sellers").as_int64(), 1);
  EXPECT_EQ(after->at("current_requests").as_int64(), 2);  // page count and one page
  EXPECT_EQ(after->at("current_sleep_time").as_string(), "0s");
}

TEST_F(Ingestion, StatisticsReportTheFirstCountThatFails) {
  test_database().exec("ALTER TABLE discogs_seller RENAME TO discogs_seller_away");
  auto stats = service->GetScrapingStats();
  // The table gets its name back before the first assertion, because a failing ASSERT would leave
  // the test with the table still renamed.
  test_database().exec("ALTER TABLE discogs_seller_away RENAME TO discogs_seller");
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().message().starts_with("failed to count sellers: ")) << stats.error().message();
}

// The connection test is a real crawl of the seller named discogs: it writes the crawl history but
// no records or sellers. The history holds release ids, here 9, not the listing id 63.
TEST_F(Ingestion, ConnectionTestCrawlsTheSellerDiscogsAndStoresNothing) {
  sellers({{"discogs", inventory({{1, {Offer{.release = 9, .seller = "discogs"}}}})}});
  EXPECT_TRUE(service->TestConnection());
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(allSellers().empty());
  auto history = scraper::GetUserInventory(dir.path() / scraper::kInventoryFileName, "discogs");
  ASSERT_TRUE(history);
  EXPECT_EQ(history->RecordIDs, std::vector<std::int64_t>{9});

  sellers({});
  auto failed = service->TestConnection();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "connection test failed: failed to get total pages: API returned status 404");
}

// Built from the settings as at start-up: the token comes from the named
// file and crawls keep their history in the database (real pauses: one
// listing).
TEST_F(Ingestion, SettingsNameTheTokenFileAndTheHistoryStore) {
  auto cfg = std::make_shared<config::Config>(config::defaults());
  cfg->External.DiscogsConsumerKey = "fake-consumer-key";
  cfg->External.DiscogsConsumerSecret = "fake-consumer-secret";
  cfg->External.DiscogsAPIURL = cfg->External.DiscogsWebsiteURL = market().url();
  cfg->State.TokenFile = (dir.path() / "elsewhere.json").string();
  cfg->State.SellerHistoryStore = config::HistoryStore::database;
  ASSERT_TRUE(scraper::SaveTokens(cfg->State.TokenFile, "fake-access-token", "fake-access-secret"));
  auto built = NewScraperService(test_database().handle(), cfg);
  ASSERT_TRUE(built) << built.error().message();

  sellers({{"shop", inventory({{1, {Offer{.release = 5}}}})}});
  auto result = (*built)->ScrapeUserInventory("shop");
  ASSERT_TRUE(result) << result.error().message();
  auto row = models::seller_history_row(db(), "shop");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->RecordIDs, std::vector<std::int64_t>{5});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / scraper::kInventoryFileName));
}

// Needs no fixture: the build fails at authentication, so a null database handle is enough.
TEST(IngestionStartUp, CrawlerThatCannotAuthoriseLeavesNoService) {
  test::TempDir dir;  // no token file, and the marketplace is unreachable
  scraper::ScraperSettings s;
  s.APIURL = s.WebsiteURL = "http://127.0.0.1:9";
  s.TokenFile = dir.path() / scraper::kTokenFileName;
  auto built = NewScraperService(nullptr, std::move(s));
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().message().starts_with("failed to create scraper: failed to authenticate: "))
      << built.error().message();
}

}  // namespace
}  // namespace nd::services
