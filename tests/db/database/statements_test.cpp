/*
 * Runs the typed query builder, raw SQL, inserts, saves and transactions against a real database
 * and checks both what they return and what they log. Tests on the shared fixture store their rows
 * through its helpers, act through `db()`, then read the rows back or inspect the captured
 * statement lines. A capture is started, or cleared, after the setup inserts, so that line counts
 * and `lines()[0]` refer to the statements under test. Several expectations name literal ids and
 * row totals, so they depend on each test starting with empty tables and restarted ids. The
 * connection test at the end stands outside the fixture and opens its own connection.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/statement_observer.hpp"
#include "metrics/registry.hpp"
#include "metrics/statement_metrics.hpp"
#include "models/models.hpp"
#include "support/sample_rows.hpp"
#include "support/test_database.hpp"

namespace nd::database {
namespace {

using models::Listing;
using models::Record;
using models::RecordOfTheDay;
using models::RecommendationModel;
using models::Seller;
using test::StatementCapture;

class Statements : public test::SampleRowsTest {
 protected:
  Seller seller(std::string name, std::string currency = "EUR") {
    return stored_seller(std::move(name), std::move(currency));
  }
  // Artist and title are derived from the id, so `record("101")` stores "Artist 101" and "Title
  // 101". Two calls with the same id in one test would collide on the unique key.
  Record record(const std::string& discogs_id) {
    return stored_record(discogs_id, "Artist " + discogs_id, "Title " + discogs_id);
  }
  Listing listing(const Seller& s, const Record& r, double price) { return stored_listing(s.ID, r.ID, price); }
};

TEST_F(Statements, InsertReadsBackIdAndDefaults) {
  Seller s = seller("alice");
  Record r = record("101");
  EXPECT_EQ(s.ID, 1u);
  EXPECT_EQ(r.ID, 1u);
  // Defaults the database filled in are in memory too.
  EXPECT_FALSE(r.Added.is_zero());
  // Genres is an optional, so its presence is asserted before it is dereferenced. The default is
  // an empty list, which is distinct from no value.
  ASSERT_TRUE(r.Genres.has_value());
  EXPECT_TRUE(r.Genres->empty());
  EXPECT_FALSE(r.CreatedAt.is_zero());
  EXPECT_EQ(r.CreatedAt, r.UpdatedAt);

  // Built by hand instead of through `listing()`, because `Kept` has to be set before the insert.
  // `Evaluated` is left alone to show that it reads back as false.
  Listing l;
  l.SellerID = s.ID;
  l.RecordID = r.ID;
  l.RecordPrice = 12.5;
  l.MediaCondition = "Mint (M)";
  l.Kept = true;
  ASSERT_TRUE(db().insert(l));
  auto stored = db().model<Listing>().where("id = ?", l.ID).first();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->RecordPrice, 12.5);
  EXPECT_TRUE(stored->Kept);
  EXPECT_FALSE(stored->Evaluated);
  EXPECT_EQ(stored->CreatedAt, l.CreatedAt);  // microseconds survive the round trip
}

TEST_F(Statements, FirstWithoutRowIsNotFound) {
  auto none = db().model<Seller>().where("name = ?", "nobody").first();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::not_found));
  EXPECT_EQ(none.error().message(), "record not found");
}

TEST_F(Statements, ValuesAreBoundNeverSpliced) {
  // The value holds a quote, a `?` and a comment marker. Spliced into the text it would end the
  // literal early, and its `?` could be taken for another placeholder.
  const std::string hostile = "o'brien ? '; DROP TABLE discogs_seller; --";
  seller(hostile);
  // A second seller makes the later checks mean something: the filter must return one row of two,
  // and the count of 2 shows that the table is still there with both rows.
  seller("bob");
  StatementCapture log(db());
  auto found = db().model<Seller>().where("name = ? AND currency = ?", hostile, "EUR").find();
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().Name, hostile);
  EXPECT_EQ(db().model<Seller>().count(), 2);
  // The log shows the value quoted for reading.
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines()[0].find("name = 'o''brien ? ''; DROP TABLE discogs_seller; --' AND currency = 'EUR'"),
            std::string::npos)
      << log.lines()[0];
}

// Both models get the same `updated_at`, so the requested order alone leaves a tie. The row
// inserted first (id 1, accuracy 0.5) must win; without the id as tie-breaker the database could
// return either one.
TEST_F(Statements, FirstTakesTheLowestIdAmongEqualOrderKeys) {
  auto at = Timestamp::utc_date(2024, 7, 1);
  for (double accuracy : {0.5, 0.75}) {
    RecommendationModel m;
    m.CreatedAt = m.UpdatedAt = at;
    m.LastAccuracy = accuracy;
    ASSERT_TRUE(db().insert(m));
  }
  auto newest = db().model<RecommendationModel>().order("updated_at DESC").first();
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ID, 1u);
  EXPECT_EQ(newest->LastAccuracy, 0.5);
  // The test sets no version, so this value can only be a default.
  EXPECT_EQ(newest->ModelVersion, "v1.0");
}

TEST_F(Statements, CountJoinPluckUpdateAndRemove) {
  Seller a = seller("alice"), b = seller("bob");
  Record r1 = record("1"), r2 = record("2");
  Listing l1 = listing(a, r1, 10), l2 = listing(a, r2, 20);
  // Bob's listing is the one the join must leave out: three listings exist, two of them Alice's.
  listing(b, r1, 30);

  auto count = db().model<Listing>()
                   .join("JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id")
                   .where("discogs_seller.name = ?", "alice")
                   .count();
  EXPECT_EQ(count, 2);
  // The listings share one condition, so DISTINCT folds them into a single text. The lower-case
  // pattern matches "Mint (M)" because ILIKE ignores case.
  auto conditions = db().model<Listing>().where("media_condition ILIKE ?", "%mint%").limit(10).pluck<std::string>(
      "DISTINCT media_condition");
  ASSERT_TRUE(conditions);
  EXPECT_EQ(*conditions, std::vector<std::string>{"Mint (M)"});

  auto changed = db().model<Listing>().where("id = ?", l1.ID).updates({{"evaluated", true}, {"kept", false}});
  EXPECT_EQ(changed, 1);
  auto updated = db().model<Listing>().where("id = ?", l1.ID).first();
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->Evaluated);
  // Only `evaluated` and `kept` were named in the update, so the later timestamp shows that
  // `updates()` moves `UpdatedAt` by itself.
  EXPECT_GT(updated->UpdatedAt.to_sys(), l1.UpdatedAt.to_sys());
  EXPECT_EQ(db().model<Listing>().where("evaluated = ?", false).count(), 2);

  EXPECT_FALSE(db().model<Listing>().where("id = ?", l2.ID).updates({{"no_such_column", 1}}));
  // Prices are 10, 20 and 30. The two above 15 are removed, which leaves the listing at 10 for the
  // count below.
  EXPECT_EQ(db().model<Listing>().where("record_price > ?", 15).remove(), 2);
  EXPECT_EQ(db().model<Listing>().count(), 1);
}

TEST_F(Statements, SaveRewritesTheRowAndNeverRecreatesIt) {
  Seller s = seller("alice");
  s.Currency = "USD";
  ASSERT_TRUE(db().save(s));
  EXPECT_EQ(db().model<Seller>().where("id = ?", s.ID).first()->Currency, "USD");

  // The row is removed behind the back of the object in memory. Saving that object must then
  // report not_found, and the final count of 0 proves that no row was inserted in its place.
  ASSERT_EQ(db().model<Seller>().where("id = ?", s.ID).remove(), 1);
  auto gone = db().save(s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::not_found));
  EXPECT_EQ(db().model<Seller>().count(), 0);
}

TEST_F(Statements, PreloadRunsOneQueryPerRelation) {
  Seller a = seller("alice"), b = seller("bob");
  Record r1 = record("1"), r2 = record("2");
  Listing l1 = listing(a, r1, 10);
  listing(b, r2, 20);
  listing(a, r2, 30);

  StatementCapture log(db());
  auto rows = db().model<Listing>().order("id").preload("Record").preload("Seller").find();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  // One statement for the listings, one for all their records and one for all their sellers.
  // Loading relations row by row would give 1 + 3 + 3 = 7 lines.
  EXPECT_EQ(log.lines().size(), 3u);
  EXPECT_EQ((*rows)[0].Record.DiscogsID, "1");
  EXPECT_EQ((*rows)[1].Seller.Name, "bob");
  EXPECT_EQ((*rows)[2].Record.ID, r2.ID);
  EXPECT_EQ((*rows)[2].Seller.ID, a.ID);

  RecordOfTheDay day;
  day.Date = Timestamp::utc_date(2024, 7, 1);
  day.ListingID = l1.ID;
  ASSERT_TRUE(db().insert(day));
  log.clear();
  // Both paths pass through the same listing, which must be fetched once. Fetching it separately
  // for each path would make five statements instead of four.
  auto today = db().model<RecordOfTheDay>()
                   .where("date = ?", "2024-07-01")
                   .preload("Listing.Record")
                   .preload("Listing.Seller")
                   .first();
  ASSERT_TRUE(today) << today.error().message();
  EXPECT_EQ(log.lines().size(), 4u);  // the day, its listing, the record, the seller
  EXPECT_EQ(today->Listing.ID, l1.ID);
  EXPECT_EQ(today->Listing.Record.DiscogsID, "1");
  EXPECT_EQ(today->Listing.Seller.Name, "alice");

  log.clear();
  auto none = db().model<Listing>().preload("Record").where("id = ?", 999).find();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(log.lines().size(), 1u);  // nothing to load for no rows
}

// Each chain has valid steps after the faulty one, so the error must be carried to the final call,
// which returns it without sending anything. The first names an unknown relation; the second has
// two placeholders but one value.
TEST_F(Statements, AFailedStepRunsNoSql) {
  StatementCapture log(db());
  auto bad_relation = db().model<Listing>().preload("Listing.Nope").where("id = ?", 1).find();
  ASSERT_FALSE(bad_relation);
  auto bad_args = db().model<Listing>().where("id = ? AND kept = ?", 1).order("id").count();
  ASSERT_FALSE(bad_args);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Statements, DuplicateKeyIsAUniqueViolation) {
  record("42");
  Record again;
  again.DiscogsID = "42";
  again.Artist = again.Title = "x";
  auto st = db().insert(again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::unique_violation)) << st.error().message();
  // A failed insert must leave the object without an id, so that it can't pass for a stored row.
  EXPECT_EQ(again.ID, 0u);
}

TEST_F(Statements, FailingStatementsAreLoggedWithTheirError) {
  StatementCapture log(db());
  auto rows = db().raw("SELECT * FROM no_such_table WHERE id = ?", 5);
  ASSERT_FALSE(rows);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("SELECT * FROM no_such_table WHERE id = 5"), std::string::npos) << line;
  EXPECT_NE(line.find("relation \"no_such_table\" does not exist"), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("[")) << line;
  EXPECT_NE(line.find("ms] [rows:0]"), std::string::npos) << line;
}

// A value that would start a line of its own or send terminal escapes,
// both in the statement and in the server's error that quotes it.
TEST_F(Statements, ControlCharactersInValuesAndErrorsAreEscaped) {
  StatementCapture log(db());
  // The text after the line break imitates a genuine log line, and `\x1b[2J` is the terminal
  // sequence that clears the screen.
  const std::string forged = "7\n[server=primary] [0.1ms] [rows:0] DROP TABLE x\x1b[2J\x07\b";
  ASSERT_FALSE(db().raw("SELECT ?::int", forged));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  for (char c : {'\n', '\x1b', '\x07', '\b'}) EXPECT_EQ(line.find(c), std::string::npos) << line;
  // In this raw string the backslashes are literal characters: the line break is logged as `\n`,
  // the other control characters as `\x` and two hex digits.
  EXPECT_NE(line.find(R"(SELECT '7\n[server=primary] [0.1ms] [rows:0] DROP TABLE x\x1b[2J\x07\x08'::int)"),
            std::string::npos)
      << line;
  // The server's message quotes the value (its line break already a blank).
  EXPECT_NE(line.find(R"(rows:0] DROP TABLE x\x1b[2J\x07\x08" (SQLSTATE 22P02))"), std::string::npos) << line;
}

// Every statement counts under its name, with its time, from every handle.
TEST_F(Statements, MetricsCountEachStatementByItsName) {
  metrics::Registry registry;
  metrics::count_database_statements(registry);
  constexpr Sql kProbe{"SELECT ?::int", Sql::Name{"metric_probe"}};
  ASSERT_TRUE(db().raw(kProbe, 1));
  ASSERT_TRUE(db().raw(kProbe, 2));
  // The failing call counts as well, which is why the expected total is 3 and not 2.
  ASSERT_FALSE(db().raw(kProbe, "not a number"));
  ASSERT_TRUE(db().model<Seller>().named("metric_probe_count").count());
  database::set_statement_observer(nullptr);
  ASSERT_TRUE(db().raw(kProbe, 3));  // no longer counted

  const std::string scrape = registry.scrape();
  // Each sample ends in a line break, so a value such as 30 can't match 3. Histogram buckets are
  // cumulative, so the `+Inf` bucket equals the count.
  for (const char* sample : {"needledrop_db_statements_total{statement=\"metric_probe\"} 3\n",
                             "needledrop_db_statements_total{statement=\"metric_probe_count\"} 1\n",
                             "needledrop_db_statement_duration_seconds_count{statement=\"metric_probe\"} 3\n",
                             "needledrop_db_statement_duration_seconds_bucket{statement=\"metric_probe\",le=\"+Inf\"} 3\n",
                             "# TYPE needledrop_db_statement_duration_seconds histogram\n"}) {
    EXPECT_NE(scrape.find(sample), std::string::npos) << sample << "\n" << scrape;
  }
}

// Covers the three ways out of the callback: an error status rolls back and is returned, an
// exception rolls back and reaches the caller, and an ok status commits.
TEST_F(Statements, TransactionsCommitOrRollBack) {
  auto failing = db().transaction([&](Tx& tx) -> Status {
    Seller s;
    s.Name = "rolled back";
    s.Currency = "EUR";
    if (auto st = tx.insert(s); !st) return st;
    return fail("changed my mind");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "changed my mind");

  EXPECT_THROW((void)db().transaction([&](Tx& tx) -> Status {
    Seller s;
    s.Name = "thrown";
    s.Currency = "EUR";
    (void)tx.insert(s);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // One count checks both attempts, since either row left behind would make it non-zero.
  EXPECT_EQ(db().model<Seller>().count(), 0);

  auto committed = db().transaction([&](Tx& tx) -> Status {
    Seller s;
    s.Name = "kept";
    s.Currency = "EUR";
    if (auto st = tx.insert(s); !st) return st;
    // Reads the row the same transaction has just inserted and not yet committed, and locks it
    // until the end.
    auto seen = tx.model<Seller>().where("name = ?", "kept").for_update().first();
    if (!seen) return std::unexpected(seen.error());
    seen->Currency = "GBP";
    return tx.save(*seen);
  });
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(db().model<Seller>().where("name = ?", "kept").first()->Currency, "GBP");
}

// PostgreSQL answers COMMIT in an aborted transaction with a rollback, not with an error.
// `transaction()` therefore has to notice this itself; otherwise the callback's ok would be
// reported although the seller was lost.
TEST_F(Statements, CommitAfterAnIgnoredFailureReportsTheRollback) {
  auto st = db().transaction([&](Tx& tx) -> Status {
    Seller s;
    s.Name = "lost";
    s.Currency = "EUR";
    (void)tx.insert(s);
    (void)tx.raw("SELECT * FROM no_such_table");  // aborts the transaction
    return ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(db().model<Seller>().count(), 0);
}

TEST_F(Statements, VerificationCountsTheTables) {
  StatementCapture log(db());
  ASSERT_TRUE(AutoMigrate(db()));
  // Verification must cost a single statement. `[rows:1]` is the one row that holds the count, not
  // the number of tables.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[rows:1] SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'"),
            std::string::npos)
      << log.lines()[0];
}

// Relies on nothing listening on port 1 of the local host, so that connecting fails at once. The
// message must also fit on one log line.
TEST(Initialize, RefusedConnectionKeepsThePasswordOut) {
  auto db = Initialize("127.0.0.1", "1", "app", "pa55-word-xyz", "records", "disable");
  ASSERT_FALSE(db);
  const std::string& msg = db.error().message();
  EXPECT_TRUE(msg.starts_with("failed to connect to database: ")) << msg;
  EXPECT_EQ(msg.find("pa55-word-xyz"), std::string::npos) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;

  // A password with a blank stays one value, so no part of it is echoed.
  auto spaced = Initialize("127.0.0.1", "1", "app", "pa55 word-xyz", "records", "disable");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message().find("word-xyz"), std::string::npos) << spaced.error().message();
  // The host appears in the message only if the connection string was read as intended. An
  // unquoted blank would split the password, and the parser's complaint would quote the second
  // half.
  EXPECT_NE(spaced.error().message().find("127.0.0.1"), std::string::npos) << spaced.error().message();
}

}  // namespace
}  // namespace nd::database
