// scripts/migrate: each migration once, again a no-op, two runners at once
// safe, and a database made from the plain schema (as the other services
// create it, rows already in it) upgraded with its counts right.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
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

}  // namespace
}  // namespace nd::test
