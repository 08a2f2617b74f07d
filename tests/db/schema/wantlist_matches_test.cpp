// db/migrations/004_wantlist.sql: matches are committed in id order, so a
// reader that has seen match n and asks for ids above n misses none.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pg_session.hpp"
#include "support/test_database.hpp"

namespace nd::test {
namespace {

constexpr std::string_view kWantedListing =
    "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) VALUES (1, 1, 5, 'M')";

TEST(WantlistMatches, ASecondWriterDrawsItsMatchIdOnlyAfterTheFirstCommits) {
  TestDatabase db;
  PgSession first(db);
  first.exec("INSERT INTO discogs_seller (name, currency) VALUES ('s', 'EUR');"
             "INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('d', 'A', 'T');"
             "INSERT INTO wantlist (value, record_id) VALUES ('1', 1)");
  first.exec("BEGIN; " + std::string(kWantedListing));
  const std::string first_id = first.rows("SELECT max(id) FROM wantlist_match").front();

  auto second = std::async(std::launch::async, [&db] {
    PgSession s(db);
    s.exec(std::string(kWantedListing));
    return s.number("SELECT max(id) FROM wantlist_match");
  });
  // Without the lock the second insert would draw the next id and commit
  // while the first match is still invisible.
  PgSession watcher(db);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watcher.number("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second writer never waited";
    ASSERT_EQ(second.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
        << "the second writer committed before the first";
  }
  first.exec("COMMIT");
  EXPECT_EQ(second.get(), std::stoll(first_id) + 1);
  EXPECT_EQ(watcher.number("SELECT count(*) FROM wantlist_match"), 2);
}

}  // namespace
}  // namespace nd::test
