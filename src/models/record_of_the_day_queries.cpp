/*
 * Finds, deletes and locks stored picks; lookup and delete share one date condition, so both
 * address the same day.
 */
#include "models/record_of_the_day_queries.hpp"

namespace nd::models {
namespace {

constexpr std::string_view kOnDate = "date = ?";

}  // namespace

Result<RecordOfTheDay> todays_pick(database::Session& s, const std::string& date) {
  return s.model<RecordOfTheDay>()
      .named("todays_pick")
      .where(kOnDate, date)
      .preload("Listing.Record")
      .preload("Listing.Seller")
      .first();
}

Result<std::int64_t> remove_todays_pick(database::Session& s, const std::string& date) {
  return s.model<RecordOfTheDay>().named("remove_todays_pick").where(kOnDate, date).remove();
}

Result<RecordOfTheDay> pick_for_update(database::Session& s, std::int64_t id) {
  // The lock lasts only as long as its transaction, so pass an open Tx. Nothing is preloaded: the
  // pick's Listing holds zero values.
  return s.model<RecordOfTheDay>().named("pick_for_update").where("id = ?", id).for_update().first();
}

}  // namespace nd::models
