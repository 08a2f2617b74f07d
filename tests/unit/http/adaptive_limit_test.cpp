// The adaptive limit fed latency traces (no clock, no threads): where the
// limit ends for each, and that it falls while a stalled database raises
// the latency and comes back once the stall is over.

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/adaptive_limit.hpp"
#include "http/pool_sizing.hpp"

namespace nd::http {
namespace {

using std::chrono::microseconds;

AdaptiveLimitOptions bounds(int min, int initial, int max) {
  AdaptiveLimitOptions o;
  o.min = min;
  o.initial = initial;
  o.max = max;
  return o;
}

// A stretch of requests: how many, how many run at once given the limit
// in force (and the request's place in the stretch), and the latency each
// one sees given that count and its place.
struct Phase {
  int requests;
  std::function<int(int limit, int i)> running;
  std::function<microseconds(int running, int i)> latency;
};

microseconds ms(double n) { return microseconds(static_cast<long long>(n * 1000)); }
// Requests fill every slot the limit allows, the load a queue in front gives.
int saturated(int limit, int) { return limit; }
// One request at a time, far below any limit.
int alone(int, int) { return 1; }
// Clients arriving one by one, up to 64, as after a start.
int ramp(int limit, int i) { return std::min({limit, 64, 1 + i / 20}); }

Phase steady(int requests, double latency_ms, std::function<int(int, int)> running = saturated) {
  return {requests, std::move(running), [latency_ms](int, int) { return ms(latency_ms); }};
}

void feed(AdaptiveLimit& limit, const Phase& phase) {
  for (int i = 0; i < phase.requests; ++i) {
    const int running = phase.running(limit.limit(), i);
    limit.observe(phase.latency(running, i), running);
  }
}

int run(AdaptiveLimitOptions options, const std::vector<Phase>& trace) {
  AdaptiveLimit limit(options);
  for (const Phase& phase : trace) feed(limit, phase);
  return limit.limit();
}

TEST(AdaptiveLimit, TracesEndAtTheExpectedLimit) {
  // The database serves 8 at once at 4 ms; beyond that requests queue
  // inside it and each one's latency grows with the running count.
  const Phase eight_at_once{2000, ramp, [](int running, int) { return ms(4.0 * std::max(1.0, running / 8.0)); }};
  struct Case {
    std::string name;
    AdaptiveLimitOptions options;
    std::vector<Phase> trace;
    int least, most;  // where the limit ends
  };
  const std::vector<Case> cases = {
      {"latency at its baseline under full load: grows to the ceiling", bounds(2, 10, 50), {steady(2000, 5)}, 50, 50},
      {"never near the limit: stays where it is", bounds(2, 10, 50), {steady(2000, 5, alone)}, 10, 10},
      {"jitter within the tolerance: keeps the ceiling", bounds(2, 50, 50),
       {{3000, saturated, [](int, int i) { return ms(i % 2 ? 5 : 6.5); }}}, 50, 50},
      {"a database stalled tenfold: falls to the floor", bounds(4, 50, 50), {steady(500, 5), steady(1000, 50)}, 4, 4},
      {"latency doubled: falls, not to the floor", bounds(4, 50, 50), {steady(500, 5), steady(100, 10)}, 5, 49},
      {"latency growing with the running count: settles near the database's width", bounds(2, 64, 64),
       {eight_at_once}, 8, 24},
      {"the same from below: grows to it", bounds(2, 2, 64), {eight_at_once}, 8, 24},
      {"stalled, then the database is back: recovers to the ceiling", bounds(4, 50, 50),
       {steady(500, 5), steady(1000, 50), steady(5000, 5)}, 50, 50},
      {"a short request among slow ones is no window of its own", bounds(2, 10, 10), {steady(9, 500)}, 10, 10},
      {"initial outside the bounds: clamped", bounds(3, 100, 20), {}, 20, 20},
  };
  for (const Case& c : cases) {
    const int reached = run(c.options, c.trace);
    EXPECT_GE(reached, c.least) << c.name;
    EXPECT_LE(reached, c.most) << c.name;
  }
}

TEST(AdaptiveLimit, AStallLowersTheLimitWindowByWindowAndRecoveryRaisesIt) {
  AdaptiveLimit limit(bounds(4, 40, 40));
  feed(limit, steady(200, 5));
  EXPECT_EQ(limit.limit(), 40);
  EXPECT_NEAR(limit.baseline_latency(), 0.005, 1e-9);

  // The database stalls: each window of slow requests lowers the limit.
  std::vector<int> during;
  for (int window = 0; window < 20; ++window) {
    feed(limit, steady(10, 200));
    during.push_back(limit.limit());
  }
  for (std::size_t i = 1; i < during.size(); ++i) EXPECT_LE(during[i], during[i - 1]) << "window " << i;
  EXPECT_LT(during.back(), 20);
  EXPECT_GT(limit.decreases(), 0u);
  EXPECT_EQ(limit.increases(), 0u);
  EXPECT_NEAR(limit.recent_latency(), 0.2, 1e-9);
  const double raised_baseline = limit.baseline_latency();
  EXPECT_GT(raised_baseline, 0.005);

  // Back to normal: the limit climbs again and the baseline drains down.
  feed(limit, steady(3000, 5));
  EXPECT_EQ(limit.limit(), 40);
  EXPECT_GT(limit.increases(), 0u);
  EXPECT_LT(limit.baseline_latency(), raised_baseline);
}

TEST(AdaptiveLimit, KeepsWithinItsBoundsWhateverTheTrace) {
  AdaptiveLimit limit(bounds(5, 8, 12));
  feed(limit, steady(2000, 1));
  EXPECT_EQ(limit.limit(), 12);
  feed(limit, steady(2000, 1000));
  EXPECT_EQ(limit.limit(), 5);
  const LimitStats s = limit.stats();
  EXPECT_EQ(s.min, 5);
  EXPECT_EQ(s.max, 12);
  EXPECT_EQ(s.limit, 5);

  // The queue allowance (the square root of the limit) keeps a limit of 4
  // at 4 whatever the latency: a lower floor is not reached.
  AdaptiveLimit low(bounds(1, 12, 12));
  feed(low, steady(2000, 1));
  feed(low, steady(2000, 1000));
  EXPECT_EQ(low.limit(), 4);
}

// What the server sizes itself to, from the cores and the database
// connections, and what set options keep.
TEST(PoolSizing, UnsetSizesFollowTheMachineAndSetOnesAreCeilings) {
  struct Case {
    std::string name;
    ServerOptions options;
    int cores;
    int workers, queue, expensive, expensive_queue;
    int running_floor, expensive_floor;
  };
  ServerOptions plain;
  ServerOptions few_connections;
  few_connections.database_connections = 40;
  ServerOptions fixed;
  fixed.workers = 2;
  fixed.queue_limit = 1;
  fixed.expensive_limit = 1;
  ServerOptions expensive_above_workers;
  expensive_above_workers.workers = 4;
  const std::vector<Case> cases = {
      {"two cores: the sizes tuned on two cores", plain, 2, 16, 128, 4, 64, 2, 1},
      {"one core", plain, 1, 16, 128, 4, 64, 2, 1},
      {"fifteen cores", plain, 15, 60, 480, 30, 240, 15, 7},
      {"many cores: threads capped by the database connections", plain, 128, 100, 800, 100, 400, 100, 25},
      {"fewer database connections", few_connections, 15, 40, 320, 30, 160, 15, 7},
      {"set sizes stay as set", fixed, 15, 2, 1, 1, 1, 2, 1},
      {"the allowance no more than the workers", expensive_above_workers, 15, 4, 64, 4, 32, 4, 1},
  };
  for (const Case& c : cases) {
    const PoolLimits l = pool_limits(c.options, c.cores);
    EXPECT_EQ(l.workers, c.workers) << c.name;
    EXPECT_EQ(l.queue, c.queue) << c.name;
    EXPECT_EQ(l.expensive.max, c.expensive) << c.name;
    EXPECT_EQ(l.expensive_queue, c.expensive_queue) << c.name;
    EXPECT_EQ(l.running.max, c.workers) << c.name;
    EXPECT_EQ(l.running.initial, c.workers) << c.name;  // the ceiling is where they start
    EXPECT_EQ(l.expensive.initial, c.expensive) << c.name;
    EXPECT_EQ(l.running.min, c.running_floor) << c.name;
    EXPECT_EQ(l.expensive.min, c.expensive_floor) << c.name;
  }
}

}  // namespace
}  // namespace nd::http
