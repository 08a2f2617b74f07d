/*
 * Tests the tracker that counts requests in 15-second windows and adapts the pause between them to
 * the total of the last four closed windows. Time moves only when a test advances the Harness
 * clock, and pauses are recorded instead of slept, so no test waits. The tracker has no timer of
 * its own: a window closes when a later AddRequest finds that its time is up, and the pause is
 * adjusted at that moment.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scraper/ratelimit.hpp"
#include "support/log_capture.hpp"

namespace nd::scraper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand, and a pause that only records.
struct Harness {
  std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
  std::vector<std::chrono::nanoseconds> pauses;
  // Must stay the last member: its callbacks use ticks and pauses through this, so both have to be
  // built before it and destroyed after it.
  RateLimitTracker tracker{[this] { return Clock::time_point(Clock::duration(ticks.load())); },
                           [this](std::chrono::nanoseconds d) { pauses.push_back(d); }};

  void advance(Clock::duration d) { ticks += d.count(); }
  std::chrono::nanoseconds pause() const { return tracker.GetCurrentRate().second; }
  std::int64_t count() const { return tracker.GetCurrentRate().first; }
};

// Fills windows with the given counts, 15 s apart; returns the pause seen
// right after each window closed (the first request of the next window
// closes it, so one more request follows the last window).
std::vector<std::chrono::nanoseconds> runWindows(Harness& h, const std::vector<int>& counts) {
  std::vector<std::chrono::nanoseconds> after;
  for (std::size_t i = 0; i <= counts.size(); ++i) {
    if (i > 0) {
      h.advance(15s);
      h.tracker.AddRequest("closing");
      after.push_back(h.pause());
    }
    // The closing request already belongs to the window it opens, so it is taken off that window's
    // count: for {12, 12} the second window gets one closing request and 11 more. Counts after the
    // first must therefore be at least 1.
    int requests = i < counts.size() ? counts[i] - (i > 0 ? 1 : 0) : 0;
    for (int r = 0; r < requests; ++r) h.tracker.AddRequest("inventory_page_1");
  }
  return after;
}

TEST(RateLimitTracker, RequestsInTheFirstWindowAreOnlyCounted) {
  Harness h;
  for (int i = 0; i < 30; ++i) h.tracker.AddRequest("inventory_total_pages");
  // One millisecond short of the window length, so the next request still joins the first window.
  h.advance(14999ms);
  h.tracker.AddRequest("inventory_page_1");
  EXPECT_EQ(h.count(), 31);
  EXPECT_EQ(h.pause(), 0ns);
}

TEST(RateLimitTracker, AdjustsThePauseWhenAWindowCloses) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // The pause grows by 100 ms when the four-window total is above 45 and shrinks by as much, down
  // to zero, when it is below 40. In the second case the totals run 10, 20, 30, 46, 45, 40, 31,
  // 16: 46 raises the pause, 45 and 40 leave it, and 31 takes it back.
  const Case cases[] = {
      {"totals 12, 24, 36, 48", {12, 12, 12, 12}, {0ms, 0ms, 0ms, 100ms}},
      {"exactly 45 and exactly 40 leave it; below 40 it falls to zero and stays",
       {10, 10, 10, 16, 9, 5, 1, 1},
       {0ms, 0ms, 0ms, 100ms, 100ms, 100ms, 0ms, 0ms}},
      {"grows without limit while above 45", {46, 46, 46, 46, 46}, {100ms, 200ms, 300ms, 400ms, 500ms}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(runWindows(h, c.counts), c.pauses) << c.name;
  }
}

TEST(RateLimitTracker, LogsTheMinuteTotalWhenAWindowCloses) {
  // Has to exist before the windows close, because that is when the lines are logged.
  test::LogCapture log;
  Harness h;
  runWindows(h, {12, 12, 12, 12});
  EXPECT_TRUE(log.has_line("Window complete - Total requests in last minute: 12"));
  EXPECT_TRUE(log.has_line("Window complete - Total requests in last minute: 48"));
}

TEST(RateLimitTracker, WindowClosesAtExactlyFifteenSeconds) {
  Harness h;
  for (int i = 0; i < 50; ++i) h.tracker.AddRequest("x");
  // The limit is inclusive: at exactly 15 s the next request closes the window, and its 50
  // requests are above 45.
  h.advance(15s);
  h.tracker.AddRequest("x");
  EXPECT_EQ(h.pause(), 100ms);
}

TEST(RateLimitTracker, KeepsTheLastFourWindowsAndCountsTheOpenOne) {
  Harness h;
  runWindows(h, {1, 2, 3, 4, 5});
  // Kept: 2, 3, 4, 5; the open window holds the request that closed 5.
  EXPECT_EQ(h.count(), 2 + 3 + 4 + 5 + 1);
}

TEST(RateLimitTracker, IdleTimeClosesOnlyOneWindow) {
  Harness h;
  for (int i = 0; i < 46; ++i) h.tracker.AddRequest("x");
  // Ten minutes span forty window lengths, but no empty windows are filled in. The count is 46
  // from the closed window plus the request that closed it.
  h.advance(10min);
  h.tracker.AddRequest("x");
  EXPECT_EQ(h.count(), 47);
  EXPECT_EQ(h.pause(), 100ms);  // the one closed window still counts as the last minute
}

TEST(RateLimitTracker, SleepWaitsTheCurrentPauseOnlyWhenPositive) {
  Harness h;
  h.tracker.Sleep();
  EXPECT_TRUE(h.pauses.empty());
  runWindows(h, {46});
  h.tracker.Sleep();
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::nanoseconds>{100ms}));
}

TEST(RateLimitTracker, CountsEveryRequestFromManyThreads) {
  // A clock that stands still: every request falls in the first window.
  const auto start = Clock::now();
  // No pause callback is given, so a positive pause would not be recorded by the test. With time
  // fixed no window closes and the pause stays zero.
  RateLimitTracker tracker([start] { return start; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        tracker.AddRequest("inventory_page_1");
        tracker.Sleep();
        (void)tracker.GetCurrentRate();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto [count, pause] = tracker.GetCurrentRate();
  // Four threads with 500 requests each; a lost update would make the count smaller.
  EXPECT_EQ(count, 2000);
  EXPECT_EQ(pause, 0ns);
}

TEST(RateLimitTracker, MaxDurationHoldsAtZero) {
  EXPECT_EQ(max_duration(-100ms, 0ns), 0ns);
  EXPECT_EQ(max_duration(200ms, 0ns), 200ms);
}

}  // namespace
}  // namespace nd::scraper
