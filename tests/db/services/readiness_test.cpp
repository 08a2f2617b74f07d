// Readiness against a real database: the wait that does not block
// (when_settled) ends when the probe answers or passes its deadline, and the
// check after it reads that probe's answer without another query.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "database/database.hpp"
#include "services/readiness.hpp"
#include "support/test_database.hpp"

namespace nd::services {
namespace {

using namespace std::chrono_literals;

class Readiness : public test::DatabaseTest {
 protected:
  // Waits (up to a limit) for the check's continuation; false if it never came.
  static bool settles(ReadinessCheck& check) {
    auto settled = std::make_shared<std::promise<void>>();
    auto done = settled->get_future();
    check.when_settled([settled] { settled->set_value(); });
    return done.wait_for(30s) == std::future_status::ready;
  }
};

TEST_F(Readiness, ASettledProbeAnswersTheCheckThatWaitedForIt) {
  auto db = test_database().open_with({});
  ASSERT_TRUE(db);
  ReadinessCheck check(db, 5s);
  auto before = db->pool().stats().statements_run;
  ASSERT_TRUE(settles(check));
  EXPECT_EQ(check.not_ready(), std::nullopt);
  EXPECT_EQ(db->pool().stats().statements_run - before, 1u) << "the check ran a second probe";
}

TEST_F(Readiness, AProbePastItsDeadlineSettlesItsWaitersAsNotReady) {
  // The only connection is taken: the probe waits for it past its deadline.
  auto db = test_database().open_with({.max_idle = 1, .max_open = 1, .acquire_timeout = 30s});
  ASSERT_TRUE(db);
  auto held = db->begin();
  ASSERT_TRUE(held);
  ReadinessCheck check(db, 200ms);
  ASSERT_TRUE(settles(check));
  EXPECT_EQ(check.not_ready(), "database did not answer within 200 ms");
  // A later waiter of the same probe is settled at once.
  ASSERT_TRUE(settles(check));

  // Once the connection is back the late probe (or a later one) gets it,
  // and a check is ready again. (The late probe may run before anything
  // here can read the pool's figures, so wait on readiness itself.)
  (void)held->rollback();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    ASSERT_TRUE(settles(check));
    if (check.not_ready() == std::nullopt) break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "never ready again";
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace nd::services
