/*
 * Turns what a replica reports into a verdict and a log line. Samples of the primary's log
 * position collect in PrimaryWalHistory, lag_seconds measures a replica against them, and judge
 * compares that lag with the bound. keep_serving_without_primary can then soften the verdict
 * before state_change_message words it. Samples must be added in time order, because both eviction
 * and the lag search rely on it.
 */
#include "database/replica_health.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace nd::database {

std::string_view state_name(ReplicaState state) {
  switch (state) {
    case ReplicaState::up:
      return "up";
    case ReplicaState::lagging:
      return "lagging";
    case ReplicaState::down:
      return "down";
  }
  return "unknown";
}

// Both halves must be complete hex numbers that fit 32 bits: "16/B374D848" gives 0x16B374D848,
// while a missing half, trailing characters or an overflowing half give none.
std::optional<std::uint64_t> parse_lsn(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint32_t high = 0, low = 0;
  auto hex = [](std::string_view part, std::uint32_t& out) {
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out, 16);
    return !part.empty() && ec == std::errc() && end == part.data() + part.size();
  };
  if (!hex(text.substr(0, slash), high) || !hex(text.substr(slash + 1), low)) return std::nullopt;
  // Widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

void PrimaryWalHistory::add(Clock::time_point at, std::uint64_t lsn) {
  // With a keep of 10 s and samples at 0, 5, 12 and 16 s, adding the last drops 0 but leaves 5,
  // the one that reaches past the window.
  samples_.push_back({at, lsn});
  // One sample older than the window stays: it bounds lag beyond it.
  while (samples_.size() > 2 && at - samples_[1].at > keep_) samples_.pop_front();
}

std::optional<double> PrimaryWalHistory::lag_seconds(const ReplayPosition& replica, Clock::time_point now) const {
  if (!replica.in_recovery) return 0.0;
  if (samples_.empty() || !replica.replay_lsn) {
    if (replica.replay_lsn && replica.receive_lsn && *replica.replay_lsn >= *replica.receive_lsn) return 0.0;
    return replica.last_replay_age_seconds;
  }
  if (*replica.replay_lsn >= samples_.back().lsn) return 0.0;
  // Newest first, so the first match gives the tightest bound. With positions 100, 200 and 300
  // taken at 0, 5 and 10 s, a replica at 250 matches 200 and at 12 s is at most 7 s behind.
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    if (it->lsn <= *replica.replay_lsn) return std::chrono::duration<double>(now - it->at).count();
  }
  // Behind every sample: further behind than the oldest, by as much as the
  // age of its last replay says (the history may be only seconds old, as
  // just after start-up).
  if (!replica.last_replay_age_seconds) return std::nullopt;
  return std::max(std::chrono::duration<double>(now - samples_.front().at).count(), *replica.last_replay_age_seconds);
}

Judgement judge(const Result<ReplayPosition>& probe, const PrimaryWalHistory& primary,
                PrimaryWalHistory::Clock::time_point now, std::chrono::milliseconds max_lag) {
  Judgement j;
  if (!probe) {
    j.cause = probe.error().message();
    return j;
  }
  j.lag_seconds = primary.lag_seconds(*probe, now);
  // The bound is inclusive, and an unknown lag fails it, so such a replica counts as lagging.
  const bool within = j.lag_seconds && *j.lag_seconds * 1000.0 <= static_cast<double>(max_lag.count());
  j.state = within ? ReplicaState::up : ReplicaState::lagging;
  return j;
}

Judgement keep_serving_without_primary(Judgement judgement, ReplicaState before, bool primary_answered) {
  // A failed probe stays down here, whatever the replica was before.
  if (!primary_answered && before == ReplicaState::up && judgement.state == ReplicaState::lagging) {
    judgement.state = ReplicaState::up;
  }
  return judgement;
}

std::string state_change_message(std::string_view name, std::string_view address, ReplicaState from,
                                 const Judgement& now) {
  const std::string who = fmt::format("Read replica {} ({})", name, address);
  switch (now.state) {
    case ReplicaState::down:
      return fmt::format("{} is down: {}; its reads go to the primary", who, now.cause);
    case ReplicaState::lagging:
      return fmt::format("{} is lagging ({} behind); its reads go to the primary", who,
                         now.lag_seconds ? fmt::format("{:.1f}s", *now.lag_seconds) : std::string("unknown time"));
    case ReplicaState::up:
      break;
  }
  if (from == ReplicaState::lagging) return fmt::format("{} has caught up and serves reads again", who);
  return fmt::format("{} is up and serves reads", who);
}

}  // namespace nd::database
