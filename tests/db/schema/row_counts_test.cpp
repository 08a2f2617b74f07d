// The counts kept in row_counts by the migrations' triggers stay equal to
// count(*) whoever writes: plain SQL sessions here, no server involved.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pg_session.hpp"
#include "support/test_database.hpp"

namespace nd::test {
namespace {

// Runs batches of writes on listings and records, and after them compares the counts the triggers
// keep with counts taken from the tables themselves. A fixture opens one session per test, and two
// string builders produce the bulk inserts that the tests join into larger SQL scripts. Two tests
// walk a table of steps in one session, the second under the replica role. The other two add
// sessions of their own, first to show that writers do not block each other, then to let six of
// them write at random.
class RowCounts : public DatabaseTest {
 protected:
  // The base set-up runs before the session connects to test_database(). The session is held by
  // pointer because it can only be opened here, so psql() must not be called earlier.
  void SetUp() override {
    DatabaseTest::SetUp();
    session_ = std::make_unique<PgSession>(test_database());
  }
  PgSession& psql() { return *session_; }
  std::unique_ptr<PgSession> session_;
};

// n listings of record ids 1..records, every third evaluated, every fifth NULL.
std::string insert_listings(int n, int records) {
  // The NULL case is tested first, so row 15, divisible by both 5 and 3, is NULL and not true.
  // Record ids wrap: with 40 records, i = 1 gives record 2 and i = 40 gives record 1. Seller 1 and
  // the records must already exist wherever foreign keys are checked.
  return "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated) "
         "SELECT 1, 1 + i % " + std::to_string(records) + ", 10, 'Mint (M)', "
         "CASE WHEN i % 5 = 0 THEN NULL ELSE i % 3 = 0 END FROM generate_series(1, " + std::to_string(n) + ") i";
}

// Both ends are included, so (1, 40) makes 'd1' to 'd40'. The text ends without a semicolon so
// that a caller can append an ON CONFLICT clause or a further statement.
std::string insert_records(int from, int to) {
  return "INSERT INTO discogs_record (discogs_id, artist, title) SELECT 'd' || i, 'A', 'T' "
         "FROM generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") i";
}

TEST_F(RowCounts, StayExactAfterEveryKindOfWrite) {
  struct Step {
    const char* what;
    std::string sql;
  };
  // Each step works on the rows the earlier ones left, so the order matters. For instance, records
  // 30 to 60 meet 'd30' to 'd39' again but not 'd40', which the step before deleted. The later
  // listings use only record ids up to 30 for that reason, until the cascade restarts the ids at
  // 1.
  const Step steps[] = {
      {"insert sellers and records", "INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');" +
                                         insert_records(1, 40)},
      {"insert listings", insert_listings(300, 40)},
      {"insert one listing", "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
                             "VALUES (1, 1, 5, 'Good (G)')"},
      {"evaluate some", "UPDATE discogs_listing SET evaluated = true WHERE id % 4 = 0"},
      {"unevaluate some, NULL others",
       "UPDATE discogs_listing SET evaluated = CASE WHEN id % 7 = 0 THEN NULL ELSE false END WHERE id % 6 = 0"},
      {"update that leaves evaluated alone", "UPDATE discogs_listing SET score = 3"},
      {"update that matches nothing", "UPDATE discogs_listing SET evaluated = true WHERE id < 0"},
      {"delete listings", "DELETE FROM discogs_listing WHERE id % 5 = 1"},
      {"delete records without listings", "DELETE FROM discogs_listing WHERE record_id = 40;"
                                          "DELETE FROM discogs_record WHERE id = 40"},
      {"insert records, some conflicting", insert_records(30, 60) + " ON CONFLICT (discogs_id) DO NOTHING"},
      {"rolled back insert", "BEGIN;" + insert_listings(50, 30) + "; ROLLBACK"},
      {"savepoint rolled back", "BEGIN;" + insert_listings(20, 30) + "; SAVEPOINT a;" + insert_listings(7, 30) +
                                    "; ROLLBACK TO a; COMMIT"},
      {"insert through a CTE, delete returning",
       "WITH gone AS (DELETE FROM discogs_listing WHERE id % 9 = 0 RETURNING record_id) "
       "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
       "SELECT 1, record_id, 1, 'x' FROM gone"},
      {"truncate listings", "TRUNCATE discogs_listing, discogs_recordoftheday"},
      {"insert after truncate", insert_listings(25, 30)},
      {"truncate records cascading to listings", "TRUNCATE discogs_record RESTART IDENTITY CASCADE"},
      {"insert after cascade", insert_records(1, 5) + ";" + insert_listings(9, 5)},
  };
  for (const Step& step : steps) {
    psql().exec(step.sql);
    // Checked after each step and without stopping the test, so the first message names the kind
    // of write at which the counts part.
    EXPECT_EQ(kept_counts(psql()), true_counts(psql())) << "after: " << step.what;
  }
  // A fixed number as well, since two counts that were wrong in the same way would still be equal.
  // The cascade emptied the listings, and the last step added 9.
  EXPECT_EQ(kept_counts(psql()).listings, 9);
}

// Sessions in the replica role (logical replication's apply workers, a
// restore with --disable-triggers, some bulk loaders) skip ordinary
// triggers and foreign keys; the counting triggers still fire for them.
TEST_F(RowCounts, WritesInTheReplicaRoleAreCountedToo) {
  struct Step {
    const char* what;
    std::string sql;
  };
  // The last step relies on the role: its row i = 1 points at record 2, deleted two steps earlier,
  // which a foreign key check would refuse.
  const Step steps[] = {
      {"insert sellers and records", "INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');" +
                                         insert_records(1, 10)},
      {"insert listings", insert_listings(60, 10)},
      {"evaluate some", "UPDATE discogs_listing SET evaluated = NOT evaluated WHERE id % 4 = 0"},
      {"delete listings", "DELETE FROM discogs_listing WHERE id % 5 = 1"},
      {"delete a record that has listings (no foreign key check)", "DELETE FROM discogs_record WHERE id = 2"},
      {"truncate listings", "TRUNCATE discogs_listing, discogs_recordoftheday"},
      {"insert after truncate", insert_listings(7, 10)},
  };
  for (const Step& step : steps) {
    // The role is set and reset around each step, so the counts are read in the ordinary role.
    psql().exec("SET session_replication_role = replica;" + step.sql + "; RESET session_replication_role");
    EXPECT_EQ(kept_counts(psql()), true_counts(psql())) << "after: " << step.what;
  }
  // Ten records less the deleted one make 9, and 7 listings follow the truncate. Of those seven,
  // row 5 is NULL and rows 3 and 6 are true, which leaves rows 1, 2, 4 and 7 as the 4 with
  // evaluated = false.
  EXPECT_EQ(kept_counts(psql()), (Counts{9, 7, 4}));
}

// Another session's long bulk insert must not make this one wait: the
// statement timeout turns a wait on a locked count row into a failure.
TEST_F(RowCounts, ConcurrentInsertsDoNotWaitForEachOther) {
  psql().exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');" + insert_records(1, 10));
  PgSession other(test_database());
  other.exec("BEGIN;" + insert_listings(1000, 10));  // holds its count rows until commit
  // Set on this session only, after the other one has its rows in place, so the large insert is
  // not subject to it.
  psql().exec("SET statement_timeout = '3s'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(psql().exec(insert_listings(10, 10))) << "insert " << i << " waited for the open transaction";
    // Covers an explicit transaction that changes the counts twice. The UPDATE cannot see the
    // other session's uncommitted listings, so it has no reason to wait for their row locks.
    EXPECT_NO_THROW(psql().exec("BEGIN;" + insert_listings(5, 10) + "; UPDATE discogs_listing SET evaluated = "
                                "NOT evaluated WHERE id % 2 = 0; COMMIT"));
  }
  // Until this commit the 1000 listings are invisible to psql(), so the totals below can only be
  // checked after it.
  other.exec("COMMIT");
  EXPECT_EQ(kept_counts(psql()), true_counts(psql()));
  // 1000 from the other session plus three rounds of 10 + 5.
  EXPECT_EQ(kept_counts(psql()).listings, 1045);
}

TEST_F(RowCounts, ManySessionsWritingAtOnceKeepThemExact) {
  psql().exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');" + insert_records(1, 20));
  constexpr int kSessions = 6, kRounds = 15;
  std::vector<std::future<void>> writers;
  for (int s = 0; s < kSessions; ++s) {
    // std::launch::async gives each writer a thread of its own at once; a deferred task would not
    // run until get(), one after another. s is copied because the loop goes on changing it.
    writers.push_back(std::async(std::launch::async, [this, s] {
      PgSession mine(test_database());
      for (int r = 0; r < kRounds; ++r) {
        // Each round inserts 20 to 25 listings, depending on the session, then updates up to three
        // and deletes up to two picked at random. SKIP LOCKED passes over rows another writer
        // holds, so the picks do not queue behind each other.
        mine.exec("BEGIN;" + insert_listings(20 + s, 20) + ";" +
                  "UPDATE discogs_listing SET evaluated = true WHERE id IN (SELECT id FROM discogs_listing "
                  "WHERE evaluated = false ORDER BY random() LIMIT 3 FOR UPDATE SKIP LOCKED);" +
                  "DELETE FROM discogs_listing WHERE id IN (SELECT id FROM discogs_listing ORDER BY random() "
                  "LIMIT 2 FOR UPDATE SKIP LOCKED); COMMIT");
      }
    }));
  }
  // get() waits for the writer and rethrows what it threw, so all of them have ended before the
  // counts are compared.
  for (auto& w : writers) EXPECT_NO_THROW(w.get());
  EXPECT_EQ(kept_counts(psql()), true_counts(psql()));
}

}  // namespace
}  // namespace nd::test
