/*
 * Checks that cancelling runs registered callbacks once, that a scope makes a cancellation current
 * for its thread's code, and that removal waits for a callback in progress. The last test needs
 * two threads that hand over in a fixed order.
 */
#include "core/cancellation.hpp"

#include <atomic>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/thread_state.hpp"

namespace nd {
namespace {

TEST(Cancellation, RunsEachCallbackOnceAndLateOnesAtOnce) {
  auto c = Cancellation::make();
  int runs = 0;
  c->on_cancel([&] { ++runs; });
  // Adds 100 so that a run despite the removal would stand out: the total of 1 also proves that
  // the second cancel() repeats nothing.
  std::uint64_t removed = c->on_cancel([&] { runs += 100; });
  c->remove(removed);
  c->cancel();
  c->cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(c->cancelled());
  c->on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Cancellation, ScopeMakesItCurrentAndCallbackGuardRegisters) {
  auto c = Cancellation::make();
  EXPECT_EQ(current_cancellation(), nullptr);
  int runs = 0;
  {
    CancellationScope scope(c);
    EXPECT_EQ(current_cancellation(), c.get());
    CancelCallback guard([&] { ++runs; });
    std::thread([&] { c->cancel(); }).join();
  }
  EXPECT_EQ(current_cancellation(), nullptr);
  EXPECT_EQ(runs, 1);
  // Without a current cancellation the guard does nothing.
  CancelCallback idle([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(Cancellation, RemoveWaitsForARunningCallback) {
  auto c = Cancellation::make();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  // The callback ends only once this thread waits inside remove().
  std::uint64_t id = c->on_cancel([&, tid = ::gettid()] {
    started = true;
    test::wait_until_asleep(tid);
    finished = true;
  });
  std::thread canceller([&] { c->cancel(); });
  while (!started) std::this_thread::yield();
  // Reached once the callback has started, so there is a running callback to wait for.
  c->remove(id);
  EXPECT_TRUE(finished);
  canceller.join();
}

}  // namespace
}  // namespace nd
