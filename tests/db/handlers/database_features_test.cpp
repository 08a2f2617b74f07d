// What the routes do with and without the migrations' objects: exact counts
// from row_counts whoever writes, the plain statements (and one start-up
// warning) on a database with the six tables alone, the random sample, the
// bound on typed terms and vote averages that stay finite.

#include <cmath>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "config/config.hpp"
#include "core/timestamp.hpp"
#include "database/database.hpp"
#include "database/sql_text.hpp"
#include "services/day_pick.hpp"
#include "services/external_service.hpp"
#include "support/log_capture.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

using boost::json::value;
using nd::test::LogCapture;
using nd::test::StatementCapture;
using namespace std::chrono_literals;

class DatabaseFeatures : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    handler_->schema = check_schema(db());
  }

  // Stores today's pick of a fresh listing; the path its votes go to
  // (empty when the pick could not be stored).
  std::string todays_pick_vote_path() {
    models::RecordOfTheDay day;
    day.Date = Timestamp::now_local();
    day.ListingID = listing({.seller_id = seller("shop"), .record_id = record({}), .score = 1});
    if (!db().insert(day)) return {};
    return "/vote-record-of-the-day/" + std::to_string(day.ID) + "/";
  }

  // The counts the dashboard and the unfiltered search report.
  struct Counts {
    // searched comes from another route than the first three, so a total that only one route gets
    // right shows up.
    std::int64_t records, listings, unevaluated, searched;
  };
  Counts counts() {
    value d = get("/dashboard/").json();
    return {d.at("num_records").to_number<std::int64_t>(), d.at("num_listings").to_number<std::int64_t>(),
            d.at("unevaluated").to_number<std::int64_t>(),
            get("/search/results/?sort=price_asc").json().at("count").to_number<std::int64_t>()};
  }
  void expect_counts(std::int64_t records, std::int64_t listings, std::int64_t unevaluated, const std::string& step) {
    Counts c = counts();
    EXPECT_EQ(c.records, records) << step;
    EXPECT_EQ(c.listings, listings) << step;
    EXPECT_EQ(c.unevaluated, unevaluated) << step;
    EXPECT_EQ(c.searched, listings) << step;
  }
};

TEST_F(DatabaseFeatures, MigratedDatabaseHasEveryFeatureAndLogsNothing) {
  LogCapture log;
  models::SchemaFeatures f = check_schema(db());
  EXPECT_TRUE(f.row_counts);
  EXPECT_TRUE(f.trigram);
  EXPECT_TRUE(f.search_indexes);
  EXPECT_TRUE(f.data_version);
  EXPECT_EQ(log.text().find("scripts/migrate"), std::string::npos) << log.text();
}

TEST_F(DatabaseFeatures, KeptCountsStayExactWhoeverWrites) {
  // Started before the first write, so that the statements behind all the expect_counts calls
  // below are collected.
  StatementCapture statements(db());
  std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({}), .evaluated = true});
  expect_counts(1, 1, 0, "one evaluated listing");
  // Listings 2 to 6, one for each new record and all unevaluated, which gives 6 records, 6
  // listings and 5 unevaluated. The literal seller 1 is the shop created above.
  test_database().exec(
      "INSERT INTO discogs_record (discogs_id, artist, title) SELECT 'x' || n, 'A', 'T' FROM generate_series(1, 5) n;"
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated) "
      "SELECT 1, r.id, 1, 'M', false FROM discogs_record r WHERE r.discogs_id LIKE 'x%'");
  expect_counts(6, 6, 5, "psql inserts");
  // Two of the five unevaluated listings change, leaving 4, 5 and 6.
  test_database().exec("UPDATE discogs_listing SET evaluated = true WHERE id IN (2, 3)");
  expect_counts(6, 6, 3, "evaluated set outside the server");
  // Listing 4 goes from false to NULL, so just 5 and 6 are still unevaluated.
  test_database().exec("UPDATE discogs_listing SET evaluated = NULL WHERE id = 4");
  expect_counts(6, 6, 2, "NULL is not unevaluated");
  // Listing 5 is unevaluated, so a count changed outside the transaction would now read 5 listings
  // and 1 unevaluated.
  test_database().exec("BEGIN; DELETE FROM discogs_listing WHERE id = 5; ROLLBACK");
  expect_counts(6, 6, 2, "rolled back delete");
  // Takes away the last two unevaluated listings; the records stay, hence 6 beside 4.
  test_database().exec("DELETE FROM discogs_listing WHERE id IN (5, 6)");
  expect_counts(6, 4, 0, "delete");
  // PostgreSQL fires no DELETE triggers for TRUNCATE, so kept counts have to deal with it
  // separately. CASCADE also empties the tables that refer to listings, but not the records they
  // point to.
  test_database().exec("TRUNCATE discogs_listing CASCADE");
  expect_counts(6, 0, 0, "truncate");
  // Read from row_counts, not by counting the tables.
  for (const std::string& line : statements.lines()) {
    EXPECT_EQ(line.find("count(*)"), std::string::npos) << line;
  }
}

// A year sort joins the record table, so its count is the statement's own
// and not the kept count: a listing whose record row is gone (deleted with
// the foreign key bypassed) drops out of both the page and the count.
TEST_F(DatabaseFeatures, AYearSortedSearchCountsWhatItsStatementFinds) {
  std::uint64_t s = seller("shop");
  for (std::int64_t year : {1970, 1980, 1990}) listing({.seller_id = s, .record_id = record({.year = year})});
  test_database().exec("SET session_replication_role = replica; DELETE FROM discogs_record WHERE year = 1980;"
                       "RESET session_replication_role");
  struct Case {
    std::string target;
    std::int64_t count;
  };
  const Case cases[] = {
      {"/search/results/?sort=year_desc", 2},
      {"/search/results/?sort=year_asc", 2},
      {"/search/results/?sort=year_desc&min_year=1900&max_year=2000", 2},
      // No join: every listing row counts, as the statement counts them.
      {"/search/results/?sort=price_asc", 3},
      {"/search/results/", 3},
  };
  for (const Case& c : cases) {
    const value reply = get(c.target).json();
    EXPECT_EQ(reply.at("count"), value(c.count)) << c.target;
    if (c.target.find("year") != std::string::npos) {
      EXPECT_EQ(reply.at("results").as_array().size(), static_cast<std::size_t>(c.count)) << c.target;
    }
  }
}

// The record table locked past the lock timeout (or unreadable): the year
// sorted search fails as a whole, count 0 beside results null, rather than
// the kept count beside no results.
TEST_F(DatabaseFeatures, AYearSortedSearchWithoutItsRecordTableCountsNothing) {
  std::uint64_t s = seller("shop");
  for (std::int64_t year : {1970, 1980, 1990}) listing({.seller_id = s, .record_id = record({.year = year})});
  give_up_on_locks_after(200ms);
  auto holder = db().begin();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(holder->raw("LOCK TABLE discogs_record IN ACCESS EXCLUSIVE MODE"));

  for (const char* target : {"/search/results/?sort=year_desc", "/search/results/?sort=year_asc&page=2"}) {
    Reply r = get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.json().at("count"), value(0)) << target;
    EXPECT_TRUE(r.json().at("results").is_null()) << target;
    EXPECT_TRUE(r.json().at("next").is_null()) << target;
  }
  ASSERT_TRUE(holder->rollback());
  EXPECT_EQ(get("/search/results/?sort=year_desc").json().at("count"), value(3)) << "the lock released";
}

TEST_F(DatabaseFeatures, PlainDatabaseServesTheSameCountsAndWarnsOnce) {
  nd::test::TestDatabase plain(nd::test::TestDatabase::Schema::kPlain);
  LogCapture log;
  // The handle and the features change together: with the features of the migrated database the
  // routes would look for row_counts, which this one lacks.
  handler_->db = plain.handle();
  handler_->schema = check_schema(plain.db());
  EXPECT_FALSE(handler_->schema.row_counts);
  EXPECT_FALSE(handler_->schema.search_indexes);
  const std::string text = log.text();
  EXPECT_NE(text.find("lacks row_counts, pg_trgm, search indexes"), std::string::npos) << text;
  EXPECT_NE(text.find("run scripts/migrate"), std::string::npos) << text;
  // The first newline is also the last, so all that is lacking is named in one line.
  EXPECT_EQ(text.find('\n'), text.rfind('\n')) << "one line: " << text;

  // Only the listing of record 1 is evaluated, which leaves 2 of 3 unevaluated.
  plain.exec(
      "INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
      "INSERT INTO discogs_record (discogs_id, artist, title) SELECT 'x' || n, 'A', 'T' FROM generate_series(1, 3) n;"
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated) "
      "SELECT 1, r.id, 1, 'M', r.id = 1 FROM discogs_record r");
  expect_counts(3, 3, 2, "plain schema");
  EXPECT_EQ(get("/search/results/?q=a").json().at("count"), value(3));
  // The two halves are picked independently, so with three listings each one appears in both.
  EXPECT_EQ(ids_of(get("/api/dashboard/listings/").json()).size(), 6u);  // 3 best + 3 random
}

TEST_F(DatabaseFeatures, RandomListingsAreDistinctAndEveryOneIsReachable) {
  std::uint64_t s = seller("shop");
  std::uint64_t r = record({});
  std::set<std::int64_t> all;
  // Ids 1 to 30; once 5 to 20 are deleted, the 14 listings 1 to 4 and 21 to 30 remain.
  for (int i = 0; i < 30; ++i) all.insert(static_cast<std::int64_t>(listing({.seller_id = s, .record_id = r})));
  // A gap in the ids: draws that miss are rejected, not moved to a neighbour.
  test_database().exec("DELETE FROM discogs_listing WHERE id BETWEEN 5 AND 20");
  for (std::int64_t id = 5; id <= 20; ++id) all.erase(id);

  std::set<std::int64_t> seen;
  // If draws are even, one view leaves out a given listing with a chance of 4 in 14, so 60 views
  // are ample. The loop ends as soon as all 14 have been seen.
  for (int view = 0; view < 60 && seen != all; ++view) {
    auto ids = ids_of(get("/api/dashboard/listings/").json());
    ASSERT_EQ(ids.size(), 20u);
    // The first ten are the best listings, which may show up among the random ten as well, so the
    // check for duplicates covers the second half alone.
    std::vector<std::int64_t> random(ids.begin() + 10, ids.end());
    EXPECT_EQ(std::set<std::int64_t>(random.begin(), random.end()).size(), 10u) << "no listing twice";
    for (std::int64_t id : random) {
      EXPECT_TRUE(all.contains(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen, all);
}

TEST_F(DatabaseFeatures, OverlongTermsAreRefusedBeforeAnyQuery) {
  const std::string long_term(101, 'a');
  std::string hundred_accented;  // 100 characters of two bytes each: within the limit
  // One é in UTF-8. The string has 200 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred_accented += "\xC3\xA9";
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // Seven terms of 101 characters, one over the limit, are refused by the name of their parameter;
  // three of exactly 100 characters pass.
  const Case cases[] = {
      {"/search/results/?q=" + long_term, 400, "The q parameter is too long (at most 100 characters)"},
      {"/search/results/?genre_style=" + long_term, 400,
       "The genre_style parameter is too long (at most 100 characters)"},
      {"/search/results/?condition=" + long_term, 400, "The condition parameter is too long (at most 100 characters)"},
      {"/search/results/?seller=" + long_term, 400, "The seller parameter is too long (at most 100 characters)"},
      {"/autocomplete/genre/?term=" + long_term, 400, "The term parameter is too long (at most 100 characters)"},
      {"/autocomplete/styles/?term=" + long_term, 400, "The term parameter is too long (at most 100 characters)"},
      {"/autocomplete/condition/?term=" + long_term, 400, "The term parameter is too long (at most 100 characters)"},
      {"/search/results/?q=" + std::string(100, 'a'), 200, ""},
      {"/search/results/?q=" + hundred_accented, 200, ""},
      {"/autocomplete/genre/?term=" + hundred_accented, 200, ""},
  };
  StatementCapture statements(db());
  for (const Case& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}") << c.target;
    }
  }
  // The accepted term of 100 letters cannot match here, because the text looked for has 101.
  for (const std::string& line : statements.lines()) {
    EXPECT_EQ(line.find(long_term), std::string::npos) << "an overlong term reached the database: " << line;
  }
}

TEST_F(DatabaseFeatures, HugeVotesKeepTheAverageFiniteAndTheDashboardAnswering) {
  const std::string vote = todays_pick_vote_path();
  ASSERT_FALSE(vote.empty());
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  for (const char* body : {"desirability=1e308&novelty=-1e308", "desirability=1e308&novelty=-1e308",
                           "desirability=-1e308&novelty=1"}) {
    EXPECT_EQ(serve("POST", vote, body, form).status, 200) << body;
  }
  Reply dashboard = get("/dashboard/");
  ASSERT_EQ(dashboard.status, 200) << dashboard.body;
  const value reply = dashboard.json();
  const auto& stored = reply.at("record_of_the_day_obj");
  const double desirability = stored.at("average_desirability").to_number<double>();
  const double novelty = stored.at("average_novelty").to_number<double>();
  EXPECT_NEAR(desirability, 1e308 / 3, 1e294);
  EXPECT_NEAR(novelty, -1e308 / 3 * 2, 1e294);
}

// Each vote writes both whole vote lists; the statement log shows each list
// cut to its first 256 bytes and its length, so a line stays the same size
// however many votes came before (unbounded, the 600th vote's line held
// about 4.8 KB of votes, and kept growing with every vote).
TEST_F(DatabaseFeatures, TheVoteLogLineStaysBoundedAfterManyVotes) {
  const std::string vote = todays_pick_vote_path();
  ASSERT_FALSE(vote.empty());
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  constexpr int kVotes = 600;
  std::size_t first_line = 0;
  std::string last_line;
  for (int i = 1; i <= kVotes; ++i) {
    std::optional<StatementCapture> statements;
    if (i == 1 || i == kVotes) statements.emplace(db());
    ASSERT_EQ(serve("POST", vote, "desirability=3&novelty=4", form).status, 200) << i;
    if (!statements) continue;
    std::string update;
    for (const std::string& line : statements->lines()) {
      if (line.find("UPDATE \"discogs_recordoftheday\"") != std::string::npos) update = line;
    }
    ASSERT_FALSE(update.empty()) << "vote " << i;
    if (i == 1) first_line = update.size();
    last_line = update;
  }
  EXPECT_LT(last_line.size(), first_line + 2 * (database::kMaxLoggedValueBytes + 32)) << last_line;
  // Both lists, "{3,3,...,3}" and "{4,...}" with 600 entries each.
  const std::string noted = fmt::format("... ({} bytes)", 2 * kVotes + 1);
  const std::size_t at = last_line.find(noted);
  ASSERT_NE(at, std::string::npos) << last_line;
  EXPECT_NE(last_line.find(noted, at + 1), std::string::npos) << last_line;
  EXPECT_NE(last_line.find("[statement=save_discogs_recordoftheday]"), std::string::npos) << last_line;
}

}  // namespace
}  // namespace nd::handlers::test
