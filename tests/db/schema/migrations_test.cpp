// scripts/migrate: each migration once, again a no-op, two runners at once
// safe, a database made from the plain schema (as the other services
// create it, rows already in it) upgraded with its counts right, and
// --recount repairing and reporting counts that drifted.

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "pg_session.hpp"
#include "support/test_database.hpp"

namespace nd::test {
namespace {

using Schema = TestDatabase::Schema;

// What a run could change: the applied versions with their times, the
// triggers, the indexes, the count rows and the tables.
std::vector<std::string> schema_state(PgSession& s) {
  std::vector<std::string> state;
  auto add = [&](const std::string& sql) {
    for (auto& r : s.rows(sql)) state.push_back(r);
  };
  add("SELECT version || ' ' || applied_at FROM schema_migrations ORDER BY version");
  add("SELECT tgrelid::regclass || ' ' || tgname FROM pg_trigger WHERE NOT tgisinternal ORDER BY 1");
  add("SELECT indexrelid::regclass::text FROM pg_index ORDER BY 1");
  add("SELECT counter || ' ' || slot || ' ' || n FROM row_counts ORDER BY counter, slot");
  add("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace ORDER BY 1");
  return state;
}

void fill_old_database(PgSession& s) {
  s.exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
         "INSERT INTO discogs_record (discogs_id, artist, title) SELECT 'd' || i, 'A', 'T' FROM generate_series(1, 7) i;"
         "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated) "
         "SELECT 1, 1 + i % 7, 10, 'M', CASE WHEN i % 4 = 0 THEN NULL ELSE i % 3 = 0 END "
         "FROM generate_series(1, 50) i");
}

TEST(Migrations, RunningAgainChangesNothing) {
  TestDatabase db;  // migrated once on creation
  PgSession s(db);
  s.exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
         "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T')");
  const auto before = schema_state(s);
  ASSERT_FALSE(s.rows("SELECT version FROM schema_migrations").empty());
  db.migrate();
  EXPECT_EQ(schema_state(s), before);
  // Triggers are not doubled: one row counts once.
  s.exec("INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('e', 'A', 'T')");
  EXPECT_EQ(kept_counts(s).records, 2);
}

TEST(Migrations, UpgradeAnOldDatabaseWithRows) {
  TestDatabase db(Schema::kPlain);
  PgSession s(db);
  EXPECT_TRUE(s.rows("SELECT to_regclass('row_counts')").front().empty());
  fill_old_database(s);
  db.migrate();
  const Counts seeded = kept_counts(s);
  EXPECT_EQ(seeded, true_counts(s));
  EXPECT_EQ(seeded, (Counts{7, 50, 26}));
  s.exec("UPDATE discogs_listing SET evaluated = false WHERE evaluated IS NULL; DELETE FROM discogs_listing "
         "WHERE id <= 3");
  EXPECT_EQ(kept_counts(s), true_counts(s));
}

TEST(Migrations, RunnersStartedTogetherApplyEachOnce) {
  TestDatabase db(Schema::kPlain);
  PgSession s(db);
  fill_old_database(s);
  std::vector<std::future<void>> runners;
  for (int i = 0; i < 3; ++i) runners.push_back(std::async(std::launch::async, [&db] { db.migrate(); }));
  for (auto& r : runners) EXPECT_NO_THROW(r.get());
  // A runner that did not wait would have failed on objects the other made.
  std::size_t files = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::string(ND_SOURCE_DIR) + "/db/migrations")) {
    files += f.path().extension() == ".sql";
  }
  EXPECT_EQ(s.number("SELECT count(*) FROM schema_migrations"), static_cast<std::int64_t>(files));
  EXPECT_EQ(kept_counts(s), true_counts(s));
  EXPECT_EQ(kept_counts(s).listings, 50);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Three ways the kept counts go wrong outside the triggers' reach: triggers
// disabled for a load and enabled again as a restore does it (which also
// takes away their ENABLE ALWAYS), a hand edit, and the slot rows holding a
// count deleted.
TEST(Migrations, RecountRepairsDriftAndReportsIt) {
  TestDatabase db;
  PgSession s(db);
  fill_old_database(s);
  s.exec("ALTER TABLE discogs_listing DISABLE TRIGGER ALL;"
         "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, evaluated) "
         "SELECT 1, 1, 10, 'M', false FROM generate_series(1, 4);"
         "ALTER TABLE discogs_listing ENABLE TRIGGER ALL;"
         "UPDATE row_counts SET n = n + 5 WHERE counter = 'records' AND slot = 3;"
         "DELETE FROM row_counts WHERE counter = 'unevaluated_listings' AND n <> 0");
  ASSERT_NE(kept_counts(s), true_counts(s));

  EXPECT_EQ(lines_of(db.migrate({"--recount"})),
            (std::vector<std::string>{
                "recount: trigger discogs_listing.data_version_truncate fires for every session again",
                "recount: trigger discogs_listing.data_version_write fires for every session again",
                "recount: trigger discogs_listing.row_counts_delete fires for every session again",
                "recount: trigger discogs_listing.row_counts_insert fires for every session again",
                "recount: trigger discogs_listing.row_counts_truncate fires for every session again",
                "recount: trigger discogs_listing.row_counts_update fires for every session again",
                "recount: listings 54 (kept 50, repaired)",
                "recount: records 7 (kept 12, repaired)",
                "recount: unevaluated_listings 30 (kept 0, repaired)",
            }));
  EXPECT_EQ(kept_counts(s), (Counts{7, 54, 30}));
  EXPECT_EQ(s.number("SELECT count(*) FROM row_counts"), 48) << "every slot is back";
  // The triggers fire in the replica role again.
  for (int i = 0; i < 20; ++i) {
    s.exec("SET session_replication_role = replica; DELETE FROM discogs_listing WHERE id = " + std::to_string(i + 1) +
           "; RESET session_replication_role");
  }
  EXPECT_EQ(kept_counts(s), true_counts(s));

  EXPECT_EQ(lines_of(db.migrate({"--recount"})),
            (std::vector<std::string>{"recount: listings 34 (exact)", "recount: records 7 (exact)",
                                      "recount: unevaluated_listings 20 (exact)"}));
}

// A writer still open when the recount starts holds a delta in a slot; the
// recount waits for its commit and counts its rows, instead of setting the
// slots from a count that misses them and then losing its delta.
TEST(Migrations, RecountWaitsForOpenWriters) {
  TestDatabase db;
  PgSession s(db);
  fill_old_database(s);
  s.exec("UPDATE row_counts SET n = n + 9 WHERE counter = 'listings' AND slot = 5");  // a drift to repair
  PgSession writer(db);
  writer.exec("BEGIN; INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
              "SELECT 1, 1, 10, 'M' FROM generate_series(1, 6)");
  auto recount = std::async(std::launch::async, [&db] { return db.migrate({"--recount"}); });
  // Wait until the recount is queued behind the writer's lock (bounded by the test's timeout).
  while (s.number("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                  "AND wait_event_type = 'Lock' AND query LIKE '%row_counts_recount%'") == 0) {
    ASSERT_NE(recount.wait_for(std::chrono::milliseconds(10)), std::future_status::ready) << recount.get();
  }
  writer.exec("COMMIT");
  EXPECT_NE(recount.get().find("recount: listings 56 (kept 65, repaired)"), std::string::npos);
  EXPECT_EQ(kept_counts(s), true_counts(s));
  EXPECT_EQ(kept_counts(s).listings, 56);
}

}  // namespace
}  // namespace nd::test
