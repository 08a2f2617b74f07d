// Replacing today's pick on demand, and the users' ratings of a pick.

#include <string_view>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/number_input.hpp"
#include "models/listing_queries.hpp"
#include "models/record_of_the_day_queries.hpp"
#include "services/day_pick.hpp"
#include "services/external_service.hpp"
#include "services/pick_votes.hpp"

namespace nd::handlers {
namespace {

// A pick that could not be read is usually back within a database restart
// or a lock wait.
constexpr std::string_view kVoteRetryAfterSeconds = "1";

}  // namespace

void Handler::RefreshRecordOfTheDay(const http::Request&, http::Response& res) const {
  // Today's pick goes first and stays gone if anything below fails.
  (void)models::remove_todays_pick(*db, services::today_text());

  auto selection = external_service->GetThermodynamicSelection(true);
  if (!selection) {
    return reply_error(res, 500, "Failed to get thermodynamic selection: " + selection.error().message());
  }
  if (!selection->Success) return reply_error(res, 500, "Thermodynamic selection failed: " + selection->Error);

  auto listing = models::listing_with_relations(*db, selection->ListingID);
  if (!listing) return reply_error(res, 500, "Failed to find selected listing");

  models::RecordOfTheDay pick = services::new_day_pick(*listing, *selection);
  if (!db->insert(pick)) return reply_error(res, 500, "Failed to save new record of the day");
  reply_message(res, 200, "Record of the Day refreshed successfully");
}

void Handler::VoteRecordOfTheDay(const http::Request& req, http::Response& res) const {
  auto id = parse_integer(req.param("id"));
  if (!id) return reply_error(res, 400, "Invalid record ID");
  auto desirability = parse_real(req.form("desirability"));
  if (!desirability) return reply_error(res, 400, "Invalid desirability rating");
  auto novelty = parse_real(req.form("novelty"));
  if (!novelty) return reply_error(res, 400, "Invalid novelty rating");

  switch (services::vote_on_pick(*db, *id, *desirability, *novelty)) {
    using enum services::VoteOutcome;
    case saved: return reply_message(res, 200, "Vote submitted! Thanks for your feedback.");
    case not_found: return reply_error(res, 404, "Record of the day not found");
    case unreadable:
      res.headers().set("Retry-After", kVoteRetryAfterSeconds);
      return reply_error(res, 503, "Vote not saved: the record of the day could not be read, try again later");
    case unsaved:
      res.headers().set("Retry-After", kVoteRetryAfterSeconds);
      return reply_error(res, 503, "Vote not saved: the database went away, try again later");
    case unknown:
      // Not retried here: a second vote could count twice.
      res.headers().set("Retry-After", kVoteRetryAfterSeconds);
      return reply_error(res, 503, "Vote outcome unknown: the database went away during the commit");
    case failed: break;
  }
  reply_error(res, 500, "Failed to save vote");
}

}  // namespace nd::handlers
