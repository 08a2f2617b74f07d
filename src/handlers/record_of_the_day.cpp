// Replacing today's pick on demand, and the users' ratings of a pick.

#include <numeric>
#include <vector>

#include "database/database.hpp"
#include "handlers/day_pick.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/number_input.hpp"
#include "models/models.hpp"
#include "services/external_service.hpp"

namespace nd::handlers {
namespace {

double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// Appends one rating to each list and recomputes both averages over every
// vote stored so far.
void addVote(models::RecordOfTheDay& day, double desirability, double novelty) {
  if (!day.DesirabilityVotes) day.DesirabilityVotes.emplace();
  if (!day.NoveltyVotes) day.NoveltyVotes.emplace();
  day.DesirabilityVotes->push_back(desirability);
  day.NoveltyVotes->push_back(novelty);
  day.AverageDesirability = mean(*day.DesirabilityVotes);
  day.AverageNovelty = mean(*day.NoveltyVotes);
}

}  // namespace

void Handler::RefreshRecordOfTheDay(const http::Request&, http::Response& res) const {
  // Today's pick goes first and stays gone if anything below fails.
  (void)db->model<models::RecordOfTheDay>().where("date = ?", todayText()).remove();

  auto selection = externalService->GetThermodynamicSelection(true);
  if (!selection) {
    return replyError(res, 500, "Failed to get thermodynamic selection: " + selection.error().message());
  }
  if (!selection->Success) return replyError(res, 500, "Thermodynamic selection failed: " + selection->Error);

  auto listing = findListingWithRelations(*db, selection->ListingID);
  if (!listing) return replyError(res, 500, "Failed to find selected listing");

  models::RecordOfTheDay pick = newDayPick(*listing, *selection);
  if (!db->insert(pick)) return replyError(res, 500, "Failed to save new record of the day");
  replyMessage(res, 200, "Record of the Day refreshed successfully");
}

void Handler::VoteRecordOfTheDay(const http::Request& req, http::Response& res) const {
  auto id = parseInteger(req.param("id"));
  if (!id) return replyError(res, 400, "Invalid record ID");
  auto desirability = parseReal(req.form("desirability"));
  if (!desirability) return replyError(res, 400, "Invalid desirability rating");
  auto novelty = parseReal(req.form("novelty"));
  if (!novelty) return replyError(res, 400, "Invalid novelty rating");

  // Read, append and write under a row lock, so that concurrent votes on
  // one pick queue up instead of overwriting each other, and a refresh
  // cannot delete the row in between.
  bool rowRead = false;
  bool rowGone = false;
  Status voted = db->transaction([&](database::Tx& tx) -> Status {
    auto day = tx.model<models::RecordOfTheDay>().where("id = ?", *id).for_update().first();
    if (!day) return std::unexpected(day.error());
    rowRead = true;
    addVote(*day, *desirability, *novelty);
    // A rating of NaN or infinity cannot be stored: the save fails before
    // anything is written and the transaction rolls back.
    Status saved = tx.save(*day);
    if (!saved && saved.error().is(ErrorKind::not_found)) rowGone = true;
    return saved;
  });

  if (voted) return replyMessage(res, 200, "Vote submitted! Thanks for your feedback.");
  if (!rowRead || rowGone) return replyError(res, 404, "Record of the day not found");
  replyError(res, 500, "Failed to save vote");
}

}  // namespace nd::handlers
