#pragma once
// The users' ratings of a record of the day.

#include <cstdint>

#include "database/database.hpp"

namespace nd::services {

enum class VoteOutcome {
  saved,
  not_found,   // no pick has this id
  unreadable,  // the pick could not be read (database unreachable, restarting, or the row locked past
               // the lock timeout): nothing was saved, and trying again may succeed
  unsaved,     // the database was lost or turned read-only before the commit (also on the one retry on a
               // new connection): nothing was saved, and trying again may succeed
  unknown,     // the commit was sent but its answer was lost: the vote may or may not be saved
  failed,      // the pick was read but the vote could not be stored (a rating of NaN or infinity)
};

// Appends one rating of each kind to the pick and recomputes both averages,
// under a row lock so that concurrent votes queue up instead of overwriting
// each other and a refresh cannot delete the row in between.
VoteOutcome vote_on_pick(database::DB& db, std::int64_t id, double desirability, double novelty);

}  // namespace nd::services
