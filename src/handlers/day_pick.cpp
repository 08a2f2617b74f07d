/*
 * Builds an unsaved record-of-the-day row from a chosen listing and the selection's breakdown, and
 * loads a listing with its relations by id. The breakdown is loosely typed, so each entry's type
 * is checked before it is read.
 */
#include "handlers/day_pick.hpp"

#include <chrono>
#include <string_view>

#include "core/timestamp.hpp"

namespace nd::handlers {
namespace {

// A missing key and an entry of another type both give 0, so a 0 in the row does not prove that
// the selection measured 0.
double numberEntry(const services::Breakdown& breakdown, std::string_view key) {
  auto it = breakdown.find(key);
  if (it == breakdown.end() || !it->second.is_number()) return 0;
  return it->second.to_number<double>();
}

}  // namespace

std::string todayText() { return local_date_text(std::chrono::system_clock::now()); }

Result<models::Listing> findListingWithRelations(database::DB& db, std::int64_t id) {
  return db.model<models::Listing>().where("id = ?", id).preload("Record").preload("Seller").first();
}

models::RecordOfTheDay newDayPick(const models::Listing& listing, const services::ThermodynamicResponse& selection) {
  models::RecordOfTheDay day;
  day.Date = Timestamp::now_local();  // the date column keeps the local day of it
  day.ListingID = listing.ID;
  // The whole listing is copied beside its id, so the row keeps whichever relations the caller had
  // loaded.
  day.Listing = listing;
  day.ModelScore = numberEntry(selection.Breakdown, "model_score");
  day.EntropyMeasure = numberEntry(selection.Breakdown, "entropy_measure");
  day.SystemTemperature = numberEntry(selection.Breakdown, "system_temperature");
  if (auto it = selection.Breakdown.find("selection_method"); it != selection.Breakdown.end() && it->second.is_string()) {
    day.SelectionMethod = std::string(it->second.get_string());
  }
  return day;
}

}  // namespace nd::handlers
