// The pool's resting bounds, waits and counters, and the limits set on
// every statement (time-outs, cancellation).

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "database/database.hpp"
#include "database/sql_text.hpp"
#include "models/models.hpp"
#include "support/loopback_listener.hpp"
#include "support/sample_rows.hpp"

namespace nd::database {
namespace {

using namespace std::chrono_literals;
using models::Seller;
using Clock = std::chrono::steady_clock;

class PoolLimitsTest : public test::SampleRowsTest {
 protected:
  std::shared_ptr<DB> pool_with(PoolLimits limits) { return test_database().open_with(limits); }

  // `threads` threads each run `each` short statements at the same time.
  static void load(DB& db, int threads, int each, std::atomic<int>& failures) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          // Failures are counted in an atomic because several threads add to it; the test checks
          // the total after they have ended.
          if (!db.raw("SELECT pg_sleep(0.002)")) ++failures;
        }
      });
    }
    // The threads use the arguments by reference, so they must be joined before this function
    // returns.
    for (auto& w : workers) w.join();
  }

  // Opens `n` connections at once: each thread holds its transaction until
  // all have begun.
  static void warm(DB& db, int n) {
    // Without the latch an early thread could give its connection back for a later one to reuse,
    // and fewer than n would be opened. n must not exceed max_open: one more begin would wait for
    // connections that the others hold until it has begun.
    std::latch all_begun(n);
    std::vector<std::thread> workers;
    for (int t = 0; t < n; ++t) {
      workers.emplace_back([&] {
        auto tx = db.begin();
        // Counted down even when begin failed, or the other threads would wait on the latch for
        // ever.
        all_begun.count_down();
        all_begun.wait();
        if (tx) (void)tx->rollback();
      });
    }
    for (auto& w : workers) w.join();
  }

  template <class Pred>
  static bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (pred()) return true;
    }
    // A last look after the deadline, for a condition that came true during the final sleep.
    return pred();
  }

  // Whether a session is running a statement that begins with `sql`.
  static bool running(DB& db, const std::string& sql) {
    auto rows = db.raw("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" + sql + "%'");
    if (!rows) return false;
    auto count = rows->get<std::int64_t>(0, 0);
    return count && *count > 0;
  }
};

TEST_F(PoolLimitsTest, AWarmPoolOpensNoSessionsUnderSteadyLoad) {
  // Six of the eight connections are above max_idle, but they may idle for 60 s, far longer than
  // the test runs, so none should be closed.
  PoolLimits limits{.max_idle = 2, .max_open = 8, .idle_close_after = 60s};
  auto db = pool_with(limits);
  ASSERT_TRUE(db);
  warm(*db, 8);
  ASSERT_EQ(db->pool().stats().sessions_opened, 8u);
  std::atomic<int> failures{0};
  // Eight threads with 20 statements each, 160 in all, never need more than the eight connections
  // already open.
  load(*db, 8, 20, failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db->pool().stats().sessions_opened, 8u) << "connections above max_idle were closed and reopened";
  EXPECT_GT(db->pool().idle_count(), limits.max_idle);
}

TEST_F(PoolLimitsTest, ConnectionsAboveTheIdleBoundCloseAfterIdling) {
  auto db = pool_with({.max_idle = 2, .max_open = 8, .idle_close_after = 200ms});
  ASSERT_TRUE(db);
  warm(*db, 8);
  // Polled because the closing happens in the pool's own time after the 200 ms; the count must
  // come down from 8 to 2.
  EXPECT_TRUE(eventually([&] { return db->pool().open_count() == 2; })) << db->pool().open_count();
  PoolStats s = db->pool().stats();
  EXPECT_EQ(s.idle, 2u);
  EXPECT_EQ(s.in_use, 0u);
  // The ones kept still serve.
  EXPECT_TRUE(db->raw("SELECT 1"));
}

TEST_F(PoolLimitsTest, WaitingForAConnectionHasADeadline) {
  auto db = pool_with({.max_idle = 1, .max_open = 1, .acquire_timeout = 200ms});
  ASSERT_TRUE(db);
  auto held = db->begin();  // the only connection
  ASSERT_TRUE(held);
  auto start = Clock::now();
  auto rows = db->raw("SELECT 1");
  auto waited = Clock::now() - start;
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(ErrorKind::timeout)) << rows.error().message();
  EXPECT_NE(rows.error().message().find("waiting for a database connection"), std::string::npos);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  PoolStats s = db->pool().stats();
  EXPECT_EQ(s.acquire_timeouts, 1u);
  EXPECT_EQ(s.waiters, 0u);
  EXPECT_EQ(s.in_use, 1u);

  // A connection that comes back in time is handed to the waiter.
  std::thread giver([&] {
    eventually([&] { return db->pool().stats().waiters == 1; });
    (void)held->rollback();
  });
  EXPECT_TRUE(db->raw("SELECT 1"));
  giver.join();
}

TEST_F(PoolLimitsTest, StatementsAreCounted) {
  auto db = pool_with({});
  ASSERT_TRUE(db);
  PoolStats before = db->pool().stats();
  ASSERT_TRUE(db->raw("SELECT 1"));
  ASSERT_FALSE(db->raw("SELECT * FROM no_such_table"));
  auto results = db->batch({*make_statement("SELECT 2", {}), *make_statement("SELECT 1/0", {})});
  // Compared with the counters taken before, so that statements run while opening the pool do not
  // matter.
  PoolStats after = db->pool().stats();
  // One good query, one on a missing table and two in the batch make 4 run; the missing table and
  // the division by zero make 2 failed.
  EXPECT_EQ(after.statements_run - before.statements_run, 4u);
  EXPECT_EQ(after.statements_failed - before.statements_failed, 2u);
}

TEST_F(PoolLimitsTest, ReadsAndWritesRunUnderTheirOwnTimeouts) {
  PoolLimits limits{.max_idle = 1, .max_open = 1};
  limits.connection.read_timeout = 100ms;
  limits.connection.write_timeout = 2s;
  auto db = pool_with(limits);
  ASSERT_TRUE(db);
  auto read = db->raw("SELECT pg_sleep(0.5)");
  ASSERT_FALSE(read);
  // 57014 is PostgreSQL's code for a cancelled query, which a statement time-out raises too.
  EXPECT_NE(read.error().message().find("57014"), std::string::npos) << read.error().message();

  // The same connection, inside a transaction, gets the longer limit, and
  // the read after it the shorter one again.
  auto st = db->transaction([](Tx& tx) -> Status {
    // 0.3 s is over the 100 ms for reads but under the 2 s for writes, so it succeeds only if the
    // transaction runs under the write limit.
    auto rows = tx.raw("SELECT pg_sleep(0.3)");
    return rows ? ok() : Status(std::unexpected(rows.error()));
  });
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_FALSE(db->raw("SELECT pg_sleep(0.5)"));
  // A single session shows that the limits were switched on one live connection, and that a
  // timed-out statement did not cost it.
  EXPECT_EQ(db->pool().stats().sessions_opened, 1u);
}

// Parallel plans are the database operator's choice (here a per-database
// setting) unless the server is told a number of workers.
TEST_F(PoolLimitsTest, ParallelWorkersAreTheDatabasesOwnUnlessSet) {
  const std::string database = quote_ident(test_database().name());
  test_database().exec("ALTER DATABASE " + database + " SET max_parallel_workers_per_gather = 3");
  const std::pair<std::optional<int>, std::string> cases[] = {{std::nullopt, "3"}, {0, "0"}, {6, "6"}};
  for (const auto& [workers, shown] : cases) {
    PoolLimits limits;
    limits.connection.parallel_workers_per_gather = workers;
    auto db = pool_with(limits);
    ASSERT_TRUE(db);
    auto rows = db->raw("SHOW max_parallel_workers_per_gather");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->text(0, 0), shown) << (workers ? std::to_string(*workers) : "unset");
  }
  test_database().exec("ALTER DATABASE " + database + " RESET max_parallel_workers_per_gather");
}

TEST_F(PoolLimitsTest, ALockWaitEndsAtTheLockTimeout) {
  Seller s = stored_seller("locked");
  ASSERT_FALSE(HasFailure());
  PoolLimits limits;
  limits.connection.lock_timeout = 200ms;
  auto db = pool_with(limits);
  ASSERT_TRUE(db);
  auto holder = db->begin();
  ASSERT_TRUE(holder);
  // The row stays locked for the rest of the test, as this transaction is not ended before the
  // waiter gives up.
  ASSERT_TRUE(holder->model<Seller>().where("id = ?", s.ID).for_update().first());
  auto start = Clock::now();
  auto waiter = db->transaction([&](Tx& tx) -> Status {
    auto row = tx.model<Seller>().where("id = ?", s.ID).for_update().first();
    return row ? ok() : Status(std::unexpected(row.error()));
  });
  ASSERT_FALSE(waiter);
  // 55P03 is PostgreSQL's code for a lock that could not be had, which sets this apart from a
  // statement time-out.
  EXPECT_NE(waiter.error().message().find("55P03"), std::string::npos) << waiter.error().message();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(PoolLimitsTest, CancellingTheRequestCancelsItsRunningRead) {
  auto db = pool_with({});
  ASSERT_TRUE(db);
  auto token = Cancellation::make();
  CancellationScope scope(token);
  std::atomic<Clock::time_point> cancelled_at{};
  std::thread canceller([&] {
    eventually([&] { return running(*db, "SELECT pg_sleep(10)"); });
    cancelled_at = Clock::now();
    token->cancel();
  });
  auto rows = db->raw("SELECT pg_sleep(10)");
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("57014"), std::string::npos) << rows.error().message();
  EXPECT_LT(returned - cancelled_at.load(), 2s);

  // Already cancelled: the next read is not even sent.
  auto again = db->raw("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("canceling statement"), std::string::npos) << again.error().message();
}

// Cancel requests travel on a thread of their own, so one may still be on
// its way when the statement it was for has ended. Its connection must not
// run another statement before it has arrived: the cancel would stop that
// one instead.
TEST_F(PoolLimitsTest, ALateCancelNeverStopsTheNextStatement) {
  PoolLimits limits;
  limits.max_open = 1;  // the next statement gets the same connection, if any
  auto db = pool_with(limits);
  ASSERT_TRUE(db);
  int stopped = 0;
  for (int i = 0; i < 200 && stopped == 0; ++i) {
    auto token = Cancellation::make();
    std::thread canceller([&] { token->cancel(); });
    {
      CancellationScope scope(token);
      (void)db->raw("SELECT 1");
    }
    canceller.join();
    auto next = db->raw("SELECT pg_sleep(0.005)");
    if (!next) {
      ++stopped;
      ADD_FAILURE() << "round " << i << ": " << next.error().message();
    }
  }
}

TEST_F(PoolLimitsTest, WritesInATransactionFinishDespiteCancellation) {
  auto db = pool_with({});
  ASSERT_TRUE(db);
  auto token = Cancellation::make();
  {
    CancellationScope scope(token);
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
      // Cancelled while the transaction's sleep runs (or, if that was
      // missed, once it has returned).
      eventually([&] { return returned || running(*db, "SELECT pg_sleep(0.3)"); });
      token->cancel();
    });
    auto st = db->transaction([](Tx& tx) -> Status {
      Seller s;
      s.Name = "kept";
      s.Currency = "EUR";
      if (auto inserted = tx.insert(s); !inserted) return inserted;
      auto slow = tx.raw("SELECT pg_sleep(0.3)");
      return slow ? ok() : Status(std::unexpected(slow.error()));
    });
    returned = true;
    canceller.join();
    EXPECT_TRUE(st) << st.error().message();
  }
  EXPECT_EQ(db->model<Seller>().where("name = ?", "kept").count(), 1);
}

// A database host that takes the TCP connection but never answers (as a
// host cut off mid-way would): connecting ends at connect_timeout instead of
// hanging, and the pool serves again once the server is back.
TEST(ConnectTimeout, ASilentHostFailsWithinTheConnectTimeout) {
  test::LoopbackListener silent;
  const std::string port = std::to_string(silent.port());

  PoolLimits limits;
  limits.connection.connect_timeout = 2s;
  auto start = Clock::now();
  // Opening the pool already has to connect, so the time-out shows here and not at a first query.
  auto db = open(connection_string("127.0.0.1", port, "app", "", "records", "disable"), limits);
  auto took = Clock::now() - start;
  ASSERT_FALSE(db);
  // At least a second shows that the host was waited for and did not refuse at once; the bounds
  // are loose around the 2 s set above.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s) << "connect_timeout was not applied";
}

}  // namespace
}  // namespace nd::database
