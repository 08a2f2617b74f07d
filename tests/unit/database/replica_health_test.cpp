#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/replica_health.hpp"

namespace nd::database {
namespace {

using namespace std::chrono_literals;
using Clock = PrimaryWalHistory::Clock;

TEST(ParseLsn, ReadsBothHalvesInHex) {
  EXPECT_EQ(parse_lsn("16/B374D848"), std::optional<std::uint64_t>(0x16B374D848ull));
  EXPECT_EQ(parse_lsn("0/0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_lsn("FFFFFFFF/FFFFFFFF"), std::optional<std::uint64_t>(~0ull));
  for (const char* bad : {"", "16", "16/", "/B3", "16/B3/1", "G/1", "1/ 2", "100000000/0"}) {
    EXPECT_EQ(parse_lsn(bad), std::nullopt) << bad;
  }
}

ReplayPosition replica(std::optional<std::uint64_t> replay, std::optional<std::uint64_t> receive = std::nullopt,
                       std::optional<double> last_replay_age = std::nullopt) {
  return ReplayPosition{true, replay, receive, last_replay_age};
}

// The primary's log stood at 100 10 s ago, 200 6 s ago, 300 3 s ago and 400
// a moment ago. A replica that replayed up to 350 holds everything written
// 3 s ago, not all written since: at most 3 s behind.
struct Case {
  const char* what;
  ReplayPosition position;
  bool with_primary;
  std::optional<double> lag;  // seconds, to the nearest tenth
  ReplicaState with_5s_bound;
};

TEST(ReplicaLag, FromThePrimarysPositionsOrTheReplicaAlone) {
  const Case cases[] = {
      // An idle primary replays no transaction: an hour-old last replay is
      // no lag when everything written has been replayed.
      {"caught up with an idle primary", replica(400, 400, 3600.0), true, 0.0, ReplicaState::up},
      {"past the newest sample", replica(450), true, 0.0, ReplicaState::up},
      {"as of the 3 s sample", replica(350), true, 3.0, ReplicaState::up},
      {"as of the 6 s sample", replica(250), true, 6.0, ReplicaState::lagging},
      {"behind every sample", replica(50, std::nullopt, 4.0), true, 10.0, ReplicaState::lagging},
      {"behind every sample, long ago", replica(50, std::nullopt, 30.0), true, 30.0, ReplicaState::lagging},
      {"behind every sample, unknown", replica(50), true, std::nullopt, ReplicaState::lagging},
      {"not a standby", ReplayPosition{false, std::nullopt, std::nullopt, std::nullopt}, true, 0.0, ReplicaState::up},
      // Without the primary, the replica's own view.
      {"replayed all it received", replica(300, 300, 3600.0), false, 0.0, ReplicaState::up},
      {"replay behind receive", replica(200, 300, 7.5), false, 7.5, ReplicaState::lagging},
      {"replay behind receive, recent", replica(200, 300, 1.0), false, 1.0, ReplicaState::up},
      {"nothing replayed since it started", replica(200, 300), false, std::nullopt, ReplicaState::lagging},
      {"not streaming yet", replica(200, std::nullopt, std::nullopt), false, std::nullopt, ReplicaState::lagging},
  };
  const Clock::time_point now = Clock::now();
  PrimaryWalHistory primary(6s);
  primary.add(now - 10s, 100);
  primary.add(now - 6s, 200);
  primary.add(now - 3s, 300);
  primary.add(now - 100ms, 400);
  const PrimaryWalHistory unknown(6s);

  for (const Case& c : cases) {
    const PrimaryWalHistory& history = c.with_primary ? primary : unknown;
    const std::optional<double> lag = history.lag_seconds(c.position, now);
    ASSERT_EQ(lag.has_value(), c.lag.has_value()) << c.what;
    if (lag) {
      EXPECT_NEAR(*lag, *c.lag, 0.05) << c.what;
    }
    EXPECT_EQ(judge(c.position, history, now, 5s).state, c.with_5s_bound) << c.what;
  }
}

TEST(ReplicaLag, OldSamplesGoButOneStillBoundsTheLag) {
  PrimaryWalHistory primary(2s);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i <= 60; ++i) primary.add(start + std::chrono::seconds(i), 1000 + 10 * i);
  const Clock::time_point now = start + 60s;
  // Replayed up to second 59's position: about 1 s behind.
  EXPECT_NEAR(*primary.lag_seconds(replica(1590), now), 1.0, 0.01);
  // Far behind: at least as old as the oldest sample kept, beyond the bound.
  const auto far = primary.lag_seconds(replica(1000, std::nullopt, 1.0), now);
  ASSERT_TRUE(far);
  EXPECT_GT(*far, 2.0);
  EXPECT_LT(*far, 4.0);
}

// Just after start-up one sample is all there is: a replica far behind it
// must not pass for seconds behind because the history is that young.
TEST(ReplicaLag, FirstCheckTakesTheReplicasOwnAgeWhenBehindTheOnlySample) {
  PrimaryWalHistory primary(6s);
  const Clock::time_point now = Clock::now();
  primary.add(now - 20ms, 5000);
  EXPECT_EQ(judge(replica(1000, 1200, 3600.0), primary, now, 5s).state, ReplicaState::lagging);
  EXPECT_EQ(judge(replica(4990, 5000, 0.01), primary, now, 5s).state, ReplicaState::up);
  EXPECT_EQ(judge(replica(5000, 5000, 3600.0), primary, now, 5s).state, ReplicaState::up);
}

TEST(ReplicaState, DownWithTheCauseAndOneLineForEachChange) {
  const PrimaryWalHistory none(5s);
  const Judgement down = judge(fail("connection refused"), none, Clock::now(), 5s);
  EXPECT_EQ(down.state, ReplicaState::down);
  EXPECT_EQ(state_change_message("replica1", "127.0.0.1:5433", ReplicaState::up, down),
            "Read replica replica1 (127.0.0.1:5433) is down: connection refused; its reads go to the primary");

  const Judgement lagging{ReplicaState::lagging, 12.34, ""};
  EXPECT_EQ(state_change_message("replica2", "[::1]:5433", ReplicaState::up, lagging),
            "Read replica replica2 ([::1]:5433) is lagging (12.3s behind); its reads go to the primary");
  const Judgement unknown_lag{ReplicaState::lagging, std::nullopt, ""};
  EXPECT_NE(state_change_message("r", "a", ReplicaState::up, unknown_lag).find("(unknown time behind)"),
            std::string::npos);

  const Judgement up{ReplicaState::up, 0.0, ""};
  EXPECT_EQ(state_change_message("replica1", "h:1", ReplicaState::lagging, up),
            "Read replica replica1 (h:1) has caught up and serves reads again");
  EXPECT_EQ(state_change_message("replica1", "h:1", ReplicaState::down, up),
            "Read replica replica1 (h:1) is up and serves reads");
}

// The primary failing over: its position cannot be read, and a standby
// whose stream stopped reports nothing received and an old last replay.
TEST(ReplicaState, AReplicaThatWasUpKeepsServingWhileThePrimaryCannotBeAsked) {
  const PrimaryWalHistory no_samples(10s);
  const auto now = Clock::now();
  const Judgement stream_stopped = judge(replica(500, std::nullopt, 30.0), no_samples, now, 5000ms);
  ASSERT_EQ(stream_stopped.state, ReplicaState::lagging);
  const Judgement unreachable = judge(Result<ReplayPosition>(std::unexpected(Error("refused"))), no_samples, now, 5000ms);
  struct Case {
    const char* what;
    Judgement judged;
    ReplicaState before;
    bool primary_answered;
    ReplicaState kept;
  } cases[] = {
      {"was up, primary gone", stream_stopped, ReplicaState::up, false, ReplicaState::up},
      {"was lagging, primary gone", stream_stopped, ReplicaState::lagging, false, ReplicaState::lagging},
      {"was down, primary gone", stream_stopped, ReplicaState::down, false, ReplicaState::lagging},
      {"was up, primary answered", stream_stopped, ReplicaState::up, true, ReplicaState::lagging},
      {"was up, replica gone too", unreachable, ReplicaState::up, false, ReplicaState::down},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keep_serving_without_primary(c.judged, c.before, c.primary_answered).state, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace nd::database
