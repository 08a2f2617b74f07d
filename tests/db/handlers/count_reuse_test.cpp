// Counts of filtered searches reused while the data version holds: only
// for a snapshot that saw the version they were counted under, whoever
// wrote in between; a page that fails beside a kept count still answers
// as before; a database without the data version gets the plain
// statements.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "database/read_replicas.hpp"
#include "services/count_cache.hpp"
#include "services/search_results.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

using boost::json::value;
using nd::test::StatementCapture;
using namespace std::chrono_literals;

class CountReuse : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    handler_->schema = check_schema(db());
    ASSERT_TRUE(handler_->schema.data_version);
    shop_ = seller("shop");
    tanaka_ = record({.artist = "Tanaka", .year = 1970});
    trio_ = record({.artist = "Tanaka Trio", .year = 1980});
    other_ = record({.artist = "Other", .year = 1990});
    for (auto [r, price] : {std::pair{tanaka_, 10.0}, {trio_, 20.0}, {other_, 30.0}, {tanaka_, 40.0}}) {
      listings_.push_back(listing({.seller_id = shop_, .record_id = r, .price = price}));
    }
  }

  services::CountCache& counts() { return *handler_->search_counts; }

  // The count a search answers, and whether it came from the cache.
  struct Counted {
    std::int64_t count;
    bool reused;
  };
  Counted search(const std::string& target) {
    const auto hits = counts().hits();
    const auto misses = counts().misses();
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    const bool reused = counts().hits() == hits + 1;
    EXPECT_EQ(counts().hits() + counts().misses(), hits + misses + 1) << "one hit or one miss: " << target;
    return {r.json().at("count").to_number<std::int64_t>(), reused};
  }

  std::uint64_t shop_ = 0, tanaka_ = 0, trio_ = 0, other_ = 0;
  std::vector<std::uint64_t> listings_;
};

// Every committed write to the three tables by another client ends the
// reuse, also one that leaves the count as it was (the analysis services'
// score and keeper updates); a rolled-back one does not.
TEST_F(CountReuse, ACountIsReusedOnlyWhileNoWriteCommits) {
  const std::string target = "/search/results/?q=tanaka&min_price=5&max_price=50&seller=shop";
  struct Step {
    const char* what;
    std::string sql;
    std::int64_t count;
    bool reused;
  };
  const std::string l1 = std::to_string(listings_[0]), l4 = std::to_string(listings_[3]);
  const std::string insert = "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
                             "VALUES (" + std::to_string(shop_) + ", " + std::to_string(tanaka_) + ", 15, 'M')";
  const Step steps[] = {
      {"first search", "", 3, false},
      {"nothing written", "", 3, true},
      {"rolled back insert", "BEGIN; " + insert + "; ROLLBACK", 3, true},
      {"insert", insert, 4, false},
      {"score set by an analysis service", "UPDATE discogs_listing SET score = 0.9", 4, false},
      {"evaluated set", "UPDATE discogs_listing SET evaluated = true, kept = true", 4, false},
      {"price moved out of the range", "UPDATE discogs_listing SET record_price = 100 WHERE id = " + l4, 3, false},
      {"record renamed", "UPDATE discogs_record SET artist = 'Nobody' WHERE id = " + std::to_string(trio_), 2, false},
      {"delete", "DELETE FROM discogs_listing WHERE id = " + l1, 1, false},
      {"seller renamed", "UPDATE discogs_seller SET name = 'closed'", 0, false},
      {"seller renamed back", "UPDATE discogs_seller SET name = 'shop'", 1, false},
      {"truncate", "TRUNCATE discogs_listing CASCADE", 0, false},
  };
  for (const Step& step : steps) {
    if (!step.sql.empty()) test_database().exec(step.sql);
    const Counted first = search(target);
    EXPECT_EQ(first.count, step.count) << step.what;
    EXPECT_EQ(first.reused, step.reused) << step.what;
    const Counted again = search(target);
    EXPECT_EQ(again.count, step.count) << step.what << ", repeated";
    EXPECT_TRUE(again.reused) << step.what << ", repeated";
  }
}

// What the count depends on is its statement: another page or another
// sort that does not join shares it; a year sort joins the record table and
// has its own. A reused count sends no count statement.
TEST_F(CountReuse, PagesAndSortsShareACountWhereTheyShareItsStatement) {
  // Enough listings for two pages of the name search.
  for (int i = 0; i < 20; ++i) listing({.seller_id = shop_, .record_id = tanaka_, .price = 5.0 + i});
  struct Case {
    std::string target;
    std::int64_t count;
    bool reused;
  };
  const Case cases[] = {
      {"/search/results/?q=tanaka", 23, false},
      {"/search/results/?q=tanaka&page=2", 23, true},
      {"/search/results/?q=tanaka&sort=price_desc", 23, true},
      {"/search/results/?q=TANAKA", 23, false},  // another value: another statement
      {"/search/results/?sort=year_desc", 24, false},
      {"/search/results/?sort=year_asc&page=2", 24, true},
      {"/search/results/?q=tanaka&sort=year_asc", 23, true},  // the record is joined once either way
      {"/search/results/?min_price=1&max_price=20", 18, false},
      {"/search/results/?min_price=1&max_price=20&sort=price_asc&page=1", 18, true},
      {"/search/results/?min_price=1&max_price=21", 19, false},
  };
  for (const Case& c : cases) {
    StatementCapture statements(db());
    const Counted got = search(c.target);
    EXPECT_EQ(got.count, c.count) << c.target;
    EXPECT_EQ(got.reused, c.reused) << c.target;
    bool counted = false;
    for (const std::string& line : statements.lines()) counted |= line.find("SELECT count(*)") != std::string::npos;
    EXPECT_EQ(counted, !c.reused) << c.target;
  }
  // The unfiltered search reads the kept count: nothing to keep, and only
  // the one version read before it that the reply's tag needs, not the
  // cache's two.
  const auto misses = counts().misses();
  StatementCapture statements(db());
  EXPECT_EQ(get("/search/results/").json().at("count"), value(24));
  EXPECT_EQ(counts().misses(), misses);
  std::vector<std::size_t> version_reads;
  for (std::size_t i = 0; i < statements.lines().size(); ++i) {
    if (statements.lines()[i].find("[statement=data_version]") != std::string::npos) version_reads.push_back(i);
  }
  EXPECT_EQ(version_reads, std::vector<std::size_t>{0});
}

// A snapshot from before a commit (a replica behind the primary, here a
// REPEATABLE READ transaction) and one from after it each get the count
// of their own rows, in either order, though both look the count up under
// the same statement.
TEST_F(CountReuse, SnapshotsOnEitherSideOfACommitNeverShareACount) {
  services::CountCache counts(16);
  models::ListingFilters filters;
  filters.q = "tanaka";
  const auto read = [&](database::Session& s) {
    auto r = services::read_search_results(s, handler_->schema, &counts, filters, 20, 0);
    EXPECT_TRUE(r.count) << r.count.error().message();
    EXPECT_TRUE(r.listings);
    EXPECT_TRUE(r.version);
    return r;
  };
  auto before = db().begin();
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_TRUE(before->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  ASSERT_EQ(read(*before).count.value_or(-1), 3);  // the snapshot is taken

  listing({.seller_id = shop_, .record_id = trio_});
  const std::uint64_t hits = counts.hits();
  for (int round = 0; round < 2; ++round) {
    const auto after_commit = read(db());
    EXPECT_EQ(after_commit.count.value_or(-1), 4) << round;
    EXPECT_EQ(after_commit.listings ? after_commit.listings->size() : 0, 4u) << round;
    const auto before_commit = read(*before);
    EXPECT_EQ(before_commit.count.value_or(-1), 3) << round;
    EXPECT_EQ(before_commit.listings ? before_commit.listings->size() : 0, 3u) << round;
    EXPECT_NE(after_commit.version, before_commit.version);
  }
  // Each snapshot's count was kept under its own version, and a repeat on
  // the same side finds it.
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_EQ(read(*before).count.value_or(-1), 3);
  EXPECT_EQ(read(*before).count.value_or(-1), 3);
  EXPECT_GT(counts.hits(), hits);
  ASSERT_TRUE(before->commit());
}

// The count picks the page's statement, so a miss reads them in two
// batches; a write committed between them (here by a client that writes as
// soon as the count's batch is done) leaves a count and a page of two
// snapshots, which are never paired: the reply's count is its results'.
TEST_F(CountReuse, ACountAndAPageReadOnEitherSideOfACommitAreNeverPaired) {
  bool armed = true, counted = false;
  db().set_statement_listener([&](std::string_view line) {
    if (!armed) return;
    if (line.find("SELECT count(*)") != std::string_view::npos) counted = true;
    if (counted && line.find("[statement=data_version]") != std::string_view::npos) {
      armed = false;
      listing({.seller_id = shop_, .record_id = trio_});
    }
  });
  Reply r = get("/search/results/?q=tanaka");
  db().set_statement_listener(nullptr);
  ASSERT_FALSE(armed) << "the write came between the batches";
  EXPECT_EQ(r.json().at("count"), value(4)) << r.body;
  ASSERT_TRUE(r.json().at("results").is_array()) << r.body;
  EXPECT_EQ(r.json().at("results").as_array().size(), 4u) << r.body;
}

// A page that fails (its record table locked past the lock time-out) beside
// a count kept from before answers as the plain statements do when both
// fail: count 0 and results null, not the kept count beside no results.
TEST_F(CountReuse, APageThatFailsBesideAKeptCountAnswersAsWithoutIt) {
  give_up_on_locks_after(200ms);
  const std::string target = "/search/results/?sort=year_desc";
  EXPECT_EQ(get(target).json().at("count"), value(4));
  EXPECT_TRUE(search(target).reused);

  auto holder = db().begin();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->raw("LOCK TABLE discogs_record IN ACCESS EXCLUSIVE MODE"));
  Reply r = get(target);
  EXPECT_EQ(r.json().at("count"), value(0)) << r.body;
  EXPECT_TRUE(r.json().at("results").is_null()) << r.body;
  ASSERT_TRUE(holder->rollback());
  EXPECT_EQ(get(target).json().at("count"), value(4));
}

// Every statement of a search, the version reads included, goes to the one
// server its batch went to.
TEST_F(CountReuse, AReplicaReadsItsOwnVersion) {
  nd::test::TestDatabase& t = test_database();
  database::ReplicaCheckSettings check;
  check.interval = 60s;
  handler_->replicas = std::make_shared<database::ReadReplicas>(
      handler_->db, database::connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable"),
      std::vector<database::ReplicaServer>{
          {"replica1", "here", database::connection_string(t.host(), t.port(), t.user(), t.password(), t.name(),
                                                           "disable")}},
      database::PoolLimits{}, check);
  std::mutex mutex;
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  };
  handler_->replicas->set_statement_listener(keep);
  db().set_statement_listener(keep);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/search/results/?q=tanaka").json().at("count"), value(3));
  db().set_statement_listener(nullptr);
  std::lock_guard lock(mutex);
  int version_reads = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("[server=replica1]")) << line;
    version_reads += line.find("[statement=data_version]") != std::string::npos;
  }
  // The miss reads the version around its count and around its page (the
  // count picks the page's statement), the hit around its page.
  EXPECT_EQ(version_reads, 6);
  EXPECT_EQ(counts().hits(), 1u);
}

// The six tables alone: the count and the page as before, no version read,
// nothing kept.
TEST(CountReuseWithoutTheMigration, SendsThePlainStatementsAndKeepsNothing) {
  nd::test::TestDatabase plain(nd::test::TestDatabase::Schema::kPlain);
  auto cfg = std::make_shared<config::Config>(config::defaults());
  cfg->External.ScraperServiceURL = cfg->External.RecommenderServiceURL = "http://127.0.0.1:9";
  auto handler = New(plain.handle(), cfg);
  EXPECT_FALSE(handler->schema.data_version);
  http::Router router;
  router.set_access_log([](std::string_view) {});
  setup_routes(router, handler);
  plain.exec(
      "INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
      "INSERT INTO discogs_record (discogs_id, artist, title) SELECT 'x' || n, 'A', 'T' FROM generate_series(1, 3) n;"
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
      "SELECT 1, r.id, 1, 'M' FROM discogs_record r");
  StatementCapture statements(plain.db());
  for (std::int64_t expected : {3, 3, 2}) {
    if (expected == 2) plain.exec("DELETE FROM discogs_listing WHERE id = 1");
    auto req = http::Request::make("GET", "/search/results/?q=a", "HTTP/1.1", http::Headers{}, "", "127.0.0.1");
    ASSERT_TRUE(req);
    http::Response res;
    router.serve(*req, res);
    auto reply = nd::json::parse(http::collect_body(res));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("count"), value(expected));
  }
  for (const std::string& line : statements.lines()) {
    EXPECT_EQ(line.find("data_version"), std::string::npos) << line;
  }
  EXPECT_EQ(statements.lines().size(), 3u * 4u) << "count, page and the page's two preloads, each time";
  EXPECT_EQ(handler->search_counts->size(), 0u);
  EXPECT_EQ(handler->search_counts->hits() + handler->search_counts->misses(), 0u);
}

}  // namespace
}  // namespace nd::handlers::test
