// The worker pool's adaptive limit in place, on a clock of the test's own:
// a task takes the time it adds to that clock, so the limit sees the
// latencies the test chooses, and nothing depends on real time.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http/worker_pool.hpp"
#include "support/gate.hpp"

namespace nd::http {
namespace {

using namespace std::chrono_literals;

class TestClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(micros_.load()));
  }
  void pass(std::chrono::milliseconds d) { micros_ += std::chrono::microseconds(d).count(); }

 private:
  std::atomic<long long> micros_{1};
};

// Eight workers whose limit moves a whole step per request, down to four.
PoolLimits eight_workers(TestClock& clock) {
  PoolLimits l{};
  l.workers = 8;
  l.long_workers = 1;
  l.queue = 8;
  l.expensive_queue = 1;
  l.route_share_percent = 75;
  l.running.min = 4;
  l.running.initial = l.running.max = 8;
  l.running.window = 1;
  l.running.smoothing = 1;
  l.expensive.min = l.expensive.initial = l.expensive.max = 1;
  l.now = [&clock] { return clock.now(); };
  return l;
}

constexpr std::size_t kStalled = 1;
constexpr std::size_t kOther = 2;

// Runs one cheap request of `route` that takes `took`, and waits until the
// pool has counted it done (only `others` still running); false when it
// never ran.
bool run_one(WorkerPool& pool, TestClock& clock, std::chrono::milliseconds took, int others) {
  std::promise<void> ran;
  auto done = ran.get_future();
  if (pool.submit({Lane::standard, Cost::cheap, kOther}, [&] {
        clock.pass(took);
        ran.set_value();
      }) == 0) {
    return false;
  }
  if (done.wait_for(10s) != std::future_status::ready) return false;
  while (pool.running() > others) std::this_thread::sleep_for(1ms);
  return true;
}

TEST(WorkerPool, ARouteHoldingMoreThanItsShareOfAFallenLimitLeavesRoomToTheOthers) {
  TestClock clock;
  test::Gate stalled;
  WorkerPool pool(eight_workers(clock));
  pool.start();
  test::OpenAtExit open_at_exit(stalled);  // before the pool joins its workers
  // One route's requests wait on a lock: six, its share of eight.
  for (int i = 0; i < 6; ++i) ASSERT_NE(pool.submit({Lane::standard, Cost::cheap, kStalled}, [&] { stalled.wait(); }), 0u);
  stalled.wait_for_entered(6);

  // The other route answers in 1 ms, then the database slows it to 100 ms:
  // the limit falls to its floor.
  ASSERT_TRUE(run_one(pool, clock, 1ms, 6));
  EXPECT_EQ(pool.running_limit().limit, 8);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_one(pool, clock, 100ms, 6)) << "slow request " << i;
  EXPECT_EQ(pool.running_limit().limit, 4);
  EXPECT_GT(pool.running_limit().decreases, 0u);

  // The stalled route's six count as its share of four (three): the other
  // route still has a worker.
  EXPECT_TRUE(run_one(pool, clock, 1ms, 6));

  // Back to 1 ms: the limit climbs back to the workers.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(run_one(pool, clock, 1ms, 6));
  EXPECT_EQ(pool.running_limit().limit, 8);
}

// A task that has handed its reply over no longer holds its place: the
// client's next request, which can arrive before the task returns, is not
// refused for the request it follows. The pool stays busy until it returns.
TEST(WorkerPool, ATaskThatReleasedItsPlaceLeavesItToTheNext) {
  TestClock clock;
  PoolLimits limits = eight_workers(clock);
  limits.expensive_queue = 0;  // one expensive request at a time, none waiting
  WorkerPool pool(limits);
  pool.start();
  test::Gate cleanup;
  test::OpenAtExit open_cleanup(cleanup);
  const Admission expensive{Lane::standard, Cost::expensive, kOther};

  ASSERT_NE(pool.submit(expensive, [&] { cleanup.wait(); }), 0u);
  cleanup.wait_for_entered(1);
  EXPECT_EQ(pool.submit(expensive, [] {}), 0u) << "still holding its place";
  cleanup.open();
  ASSERT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + 10s));

  test::Gate released;
  test::OpenAtExit open_released(released);
  ASSERT_NE(pool.submit(expensive,
                        [&] {
                          WorkerPool::release_current();
                          WorkerPool::release_current();  // a second time changes nothing
                          released.wait();
                        }),
            0u);
  released.wait_for_entered(1);
  std::promise<void> ran;
  auto next = ran.get_future();
  ASSERT_NE(pool.submit(expensive, [&] { ran.set_value(); }), 0u);
  EXPECT_EQ(next.wait_for(10s), std::future_status::ready) << "the next one runs beside the releasing task";
  EXPECT_FALSE(pool.wait_idle(std::chrono::steady_clock::now() + 10ms)) << "busy until the task returns";
  released.open();
  EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + 10s));
  WorkerPool::release_current();  // outside a task: nothing
}

}  // namespace
}  // namespace nd::http
