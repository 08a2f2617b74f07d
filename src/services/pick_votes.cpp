#include "services/pick_votes.hpp"

#include <cmath>
#include <numeric>
#include <vector>

#include "models/models.hpp"
#include "models/record_of_the_day_queries.hpp"

namespace nd::services {
namespace {

// Finite for any finite votes. The plain sum over the count where the sum
// stays finite (the usual case, unchanged to the last bit); where it
// overflows (two votes of 1e308) the sum of each vote over the count, whose
// every partial sum stays within the largest vote.
double mean(const std::vector<double>& values) {
  const auto n = static_cast<double>(values.size());
  const double sum = std::accumulate(values.begin(), values.end(), 0.0);
  if (std::isfinite(sum)) return sum / n;
  double m = 0;
  for (double v : values) m += v / n;
  return m;
}

void add_vote(models::RecordOfTheDay& day, double desirability, double novelty) {
  if (!day.DesirabilityVotes) day.DesirabilityVotes.emplace();
  if (!day.NoveltyVotes) day.NoveltyVotes.emplace();
  day.DesirabilityVotes->push_back(desirability);
  day.NoveltyVotes->push_back(novelty);
  day.AverageDesirability = mean(*day.DesirabilityVotes);
  day.AverageNovelty = mean(*day.NoveltyVotes);
}

}  // namespace

VoteOutcome vote_on_pick(database::DB& db, std::int64_t id, double desirability, double novelty) {
  bool row_read = false;
  bool row_missing = false;
  Status voted = db.transaction([&](database::Tx& tx) -> Status {
    row_read = row_missing = false;  // a retried transaction starts over
    auto day = models::pick_for_update(tx, id);
    if (!day) {
      // Only a read that found no row says the pick is absent; any other
      // failure (no connection, a lock wait past its limit) says nothing
      // about it.
      row_missing = day.error().is(ErrorKind::not_found);
      return std::unexpected(day.error());
    }
    row_read = true;
    add_vote(*day, desirability, novelty);
    // A rating of NaN or infinity cannot be stored: the save fails before
    // anything is written and the transaction rolls back.
    Status saved = tx.save(*day);
    if (!saved && saved.error().is(ErrorKind::not_found)) row_missing = true;
    return saved;
  });
  if (voted) return VoteOutcome::saved;
  if (voted.error().is(ErrorKind::commit_unknown)) return VoteOutcome::unknown;
  if (row_missing) return VoteOutcome::not_found;
  if (row_read && voted.error().is(ErrorKind::connection)) return VoteOutcome::unsaved;
  if (!row_read) return VoteOutcome::unreadable;
  return VoteOutcome::failed;
}

}  // namespace nd::services
