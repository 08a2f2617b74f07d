// The data version of data_version (db/migrations/006_data_version.sql)
// moves with every committed write to the listing, record and seller
// tables, whoever writes and in whatever replication role, and a reader
// sees the version that belongs to the rows of its snapshot.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "database/database.hpp"
#include "models/data_version_queries.hpp"
#include "pg_session.hpp"
#include "support/test_database.hpp"

namespace nd::test {
namespace {

using models::DataVersion;

class DataVersions : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    session_ = std::make_unique<PgSession>(test_database());
  }
  PgSession& psql() { return *session_; }
  DataVersion version() {
    auto v = models::data_version(db());
    EXPECT_TRUE(v) << v.error().message();
    return v.value_or(DataVersion{});
  }
  std::unique_ptr<PgSession> session_;
};

const std::string kInsertListing =
    "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) VALUES (1, 1, 10, 'M')";

TEST_F(DataVersions, MovesWithEveryWriteToTheThreeTablesAndWithNothingElse) {
  struct Step {
    const char* what;
    std::string sql;
    bool moves;
  };
  const Step steps[] = {
      {"insert a seller", "INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR')", true},
      {"insert a record", "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T')", true},
      {"insert a listing", kInsertListing, true},
      {"read", "SELECT count(*) FROM discogs_listing", false},
      {"score set by an analysis service", "UPDATE discogs_listing SET score = 4.5", true},
      {"evaluated set", "UPDATE discogs_listing SET evaluated = true", true},
      {"seller renamed", "UPDATE discogs_seller SET name = 't'", true},
      {"record updated", "UPDATE discogs_record SET year = 1999", true},
      {"rolled back insert", "BEGIN;" + kInsertListing + "; ROLLBACK", false},
      {"write to another table", "INSERT INTO discogs_recordoftheday (date, listing_id) VALUES (now(), 1)", false},
      {"insert in the replica role",
       "SET session_replication_role = replica;" + kInsertListing + "; RESET session_replication_role", true},
      {"delete a listing", "DELETE FROM discogs_listing WHERE id = 2", true},
      {"truncate listings", "TRUNCATE discogs_listing, discogs_recordoftheday", true},
      {"truncate in the replica role",
       "SET session_replication_role = replica; TRUNCATE discogs_record CASCADE; RESET session_replication_role",
       true},
  };
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  DataVersion before = version();
  seen.emplace(before.writes, before.mark);
  for (const Step& step : steps) {
    psql().exec(step.sql);
    const DataVersion after = version();
    if (step.moves) {
      EXPECT_GT(after.writes, before.writes) << step.what;
      EXPECT_TRUE(seen.emplace(after.writes, after.mark).second) << "a version came back after: " << step.what;
    } else {
      EXPECT_EQ(after, before) << step.what;
    }
    before = after;
  }
}

// A transaction holding a slot (a long crawl) does not make other writers
// wait: the statement timeout turns such a wait into a failure.
TEST_F(DataVersions, WritersDoNotWaitForEachOther) {
  psql().exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
              "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T')");
  PgSession crawl(test_database());
  crawl.exec("BEGIN;" + kInsertListing);
  psql().exec("SET statement_timeout = '3s'");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(psql().exec(kInsertListing + "; UPDATE discogs_listing SET score = 1")) << i;
  }
  const DataVersion before_commit = version();
  crawl.exec("COMMIT");
  EXPECT_NE(version(), before_commit);
}

// A reader's snapshot keeps its version and its rows together while
// another session commits; the next snapshot has both moved.
TEST_F(DataVersions, AReaderSeesTheVersionOfItsOwnSnapshot) {
  psql().exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
              "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T');" +
              kInsertListing);
  auto tx = db().begin();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ"));
  const auto in_snapshot = [&] { return models::data_version(*tx).value_or(DataVersion{-1, -1}); };
  const DataVersion first = in_snapshot();
  const auto count = [](database::Session& s) {
    return database::count_from(s.raw("SELECT count(*) FROM discogs_listing")).value_or(-1);
  };
  ASSERT_EQ(count(*tx), 1);

  psql().exec(kInsertListing);  // committed while the snapshot is open
  EXPECT_EQ(in_snapshot(), first);
  EXPECT_EQ(count(*tx), 1);
  ASSERT_TRUE(tx->commit());

  EXPECT_NE(first, (DataVersion{-1, -1}));
  EXPECT_NE(version(), first);
  EXPECT_EQ(count(db()), 2);
}

}  // namespace
}  // namespace nd::test
