#pragma once
// Whether a read replica may serve reads, judged away from the request path
// from what the replica says about its replay and from where the primary's
// write-ahead log stood at recent checks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nd::database {

enum class ReplicaState : std::uint8_t {
  up,       // answers and is close enough behind the primary
  lagging,  // answers but is further behind than the bound (or by an unknown time)
  down,     // cannot be reached, or fails its check
};

std::string_view state_name(ReplicaState state);

// A write-ahead log position ("16/B374D848") as a number; none when malformed.
std::optional<std::uint64_t> parse_lsn(std::string_view text);

// What the replica reports about its replay.
struct ReplayPosition {
  bool in_recovery = true;  // false: not a standby, so nothing to replay
  std::optional<std::uint64_t> replay_lsn;
  std::optional<std::uint64_t> receive_lsn;
  // now() minus the commit time of the last replayed transaction.
  std::optional<double> last_replay_age_seconds;
};

// The primary's log position at recent checks, oldest first, kept for as
// long as it can tell lag within the bound. A replica that has replayed
// up to the sample taken at time t holds every write committed before t,
// so it is at most now - t behind: this stays right when the primary is
// idle, where the age of the last replayed transaction says nothing.
class PrimaryWalHistory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PrimaryWalHistory(std::chrono::milliseconds keep) : keep_(keep) {}

  void add(Clock::time_point at, std::uint64_t lsn);
  // Forgets everything, e.g. when the primary could not be asked.
  void clear() { samples_.clear(); }

  // Seconds the replica is behind, at most; zero when it has replayed the
  // newest sample. Behind every sample: the older of the oldest sample and
  // its last replayed transaction. Without samples: zero when it has
  // replayed all it received, else the age of its last replayed
  // transaction. None when unknown.
  std::optional<double> lag_seconds(const ReplayPosition& replica, Clock::time_point now) const;

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t lsn;
  };
  std::chrono::milliseconds keep_;
  std::deque<Sample> samples_;
};

struct Judgement {
  ReplicaState state = ReplicaState::down;
  std::optional<double> lag_seconds;
  std::string cause;  // why it is down
};

Judgement judge(const Result<ReplayPosition>& probe, const PrimaryWalHistory& primary,
                PrimaryWalHistory::Clock::time_point now, std::chrono::milliseconds max_lag);

// While the primary cannot be asked, a replica's lag is unknown and its
// reads could only go to a primary that cannot serve them: one that was up
// and answers now stays up. Otherwise the judgement as it is.
Judgement keep_serving_without_primary(Judgement judgement, ReplicaState before, bool primary_answered);

// The log line for a change of state, e.g. "Read replica replica1
// (10.0.0.5:5432) is down: <cause>; its reads go to the primary".
std::string state_change_message(std::string_view name, std::string_view address, ReplicaState from,
                                 const Judgement& now);

}  // namespace nd::database
