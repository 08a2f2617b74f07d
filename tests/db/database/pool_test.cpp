/*
 * Drives small connection pools from several threads against the real test database. Each test
 * opens its own handle through the fixture, lets threads share it, joins them, and only then
 * checks the stored rows or the pool itself. In the first two tests the threads count failures in
 * an atomic, which the main thread checks after the join. The restart test needs a command from
 * the environment and skips without it.
 */
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "models/models.hpp"
#include "support/sample_rows.hpp"

namespace nd::database {
namespace {

using models::Listing;
using models::Record;
using models::RecordOfTheDay;
using models::Seller;

class Pooling : public test::SampleRowsTest {
 protected:
  // A second handle on the test database with small bounds, so that the
  // threads below really wait for each other.
  std::shared_ptr<DB> small_pool(PoolLimits limits) { return test_database().open_with(limits); }
};

TEST_F(Pooling, ManyThreadsShareABoundedPool) {
  auto pool = small_pool({.max_idle = 2, .max_open = 3, .idle_close_after = std::chrono::milliseconds(100)});
  ASSERT_TRUE(pool);
  constexpr int kThreads = 12, kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; pool and failures
    // are taken by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Seller s;
        s.Name = fmt::format("seller-{}-{}", t, i);
        s.Currency = "EUR";
        if (!pool->insert(s)) ++failures;
        auto back = pool->model<Seller>().where("id = ?", s.ID).first();
        if (!back || back->Name != s.Name) ++failures;
        // Sampled while the other threads are at work, since a brief overshoot of max_open could
        // no longer be seen after the join.
        if (pool->pool().open_count() > 3) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(pool->model<Seller>().count(), kThreads * kEach);
  // Connections above the idle bound close once idle for a while.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Idle closing depends on time passing, so poll every 10 ms; after 5 seconds the loop gives up
  // and the check below fails instead of the test hanging.
  while (pool->pool().idle_count() > 2u && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(pool->pool().idle_count(), 2u);
}

TEST_F(Pooling, RowLockedVotesAreNeverLost) {
  Seller s = stored_seller("alice");
  Record r = stored_record("1", "x", "x");
  Listing l = stored_listing(s.ID, r.ID, 1);
  RecordOfTheDay day = stored_day(l.ID);
  ASSERT_FALSE(HasFailure());

  auto pool = small_pool({4, 4});
  ASSERT_TRUE(pool);
  constexpr int kVoters = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int v = 1; v <= kVoters; ++v) {
    threads.emplace_back([&, v] {
      auto st = pool->transaction([&](Tx& tx) -> Status {
        // A vote reads the whole list, appends and writes it back. The row lock lasts until the
        // transaction ends, so the next voter reads a list that holds this vote. Without it two
        // voters could both read [1] and write [1,2] and [1,3], losing one.
        auto row = tx.model<RecordOfTheDay>().where("id = ?", day.ID).for_update().first();
        if (!row) return std::unexpected(row.error());
        row->DesirabilityVotes->push_back(v);
        return tx.save(*row);
      });
      if (!st) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto stored = db().model<RecordOfTheDay>().where("id = ?", day.ID).first();
  ASSERT_TRUE(stored);
  // Which voter gets the lock first is open, so only the number of votes is checked, not their
  // order.
  EXPECT_EQ(stored->DesirabilityVotes->size(), static_cast<std::size_t>(kVoters));
}

// Restarts the shared test cluster: run it on its own.
TEST_F(Pooling, RecoversAfterTheDatabaseRestarts) {
  const char* restart = std::getenv("ND_TEST_PG_RESTART");
  if (!restart || !*restart) GTEST_SKIP() << "ND_TEST_PG_RESTART is not set";
  auto pool = small_pool({3, 5});
  ASSERT_TRUE(pool);
  // Leave several idle connections that the restart will cut.
  std::vector<std::thread> threads;
  // The 50 ms sleep makes the statements overlap; without it one connection could serve all three
  // in turn.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { (void)pool->raw("SELECT pg_sleep(0.05)"); });
  for (auto& th : threads) th.join();
  ASSERT_GE(pool->pool().idle_count(), 1u);

  ASSERT_EQ(std::system(restart), 0) << restart;

  // More statements than the three threads could leave connections, and each must succeed at the
  // first call, without a retry here.
  for (int i = 0; i < 5; ++i) {
    auto rows = pool->raw("SELECT 1");
    ASSERT_TRUE(rows) << "statement " << i << ": " << rows.error().message();
  }
  auto st = pool->transaction([](Tx& tx) -> Status {
    auto rows = tx.raw("SELECT 1");
    return rows ? ok() : Status(std::unexpected(rows.error()));
  });
  EXPECT_TRUE(st);
}

}  // namespace
}  // namespace nd::database
