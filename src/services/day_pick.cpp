#include "services/day_pick.hpp"

#include <chrono>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "models/listing_queries.hpp"
#include "models/record_of_the_day_queries.hpp"
#include "services/external_service.hpp"

namespace nd::services {
namespace {

double number_entry(const Breakdown& breakdown, std::string_view key) {
  auto it = breakdown.find(key);
  if (it == breakdown.end() || !it->second.is_number()) return 0;
  return it->second.to_number<double>();
}

template <class T>
boost::json::value or_null(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// The metrics of a stored pick.
Breakdown stored_breakdown(const models::RecordOfTheDay& day) {
  return {
      {"model_score", day.ModelScore},
      {"entropy_measure", day.EntropyMeasure},
      {"system_temperature", day.SystemTemperature},
      {"utility_term", or_null(day.UtilityTerm)},
      {"entropy_term", or_null(day.EntropyTerm)},
      {"free_energy", or_null(day.FreeEnergy)},
      {"selection_probability", or_null(day.SelectionProbability)},
      {"total_candidates", or_null(day.TotalCandidates)},
      {"cluster_count", or_null(day.ClusterCount)},
      {"selection_method", boost::json::value(day.SelectionMethod)},
  };
}

DashboardPick stored_pick(models::RecordOfTheDay day) {
  DashboardPick pick;
  pick.listing = day.Listing;
  pick.breakdown = stored_breakdown(day);
  pick.day = std::move(day);
  return pick;
}

// Shown, not stored: the next request asks the service again. The day
// object is today's stored row if there was one, else zero values.
DashboardPick fallback_pick(database::DB& db, models::RecordOfTheDay day) {
  DashboardPick pick;
  auto best = models::best_positive_scored(db);
  if (!best) return pick;
  pick.listing = std::move(*best);
  pick.day = std::move(day);
  pick.breakdown = {{"selection_method", "fallback_highest_score"}, {"error", "external service unavailable"}};
  return pick;
}

DashboardPick selected_pick(database::DB& db, ThermodynamicResponse& selection, const std::string& today) {
  DashboardPick pick;
  auto listing = models::listing_with_relations(db, selection.ListingID);
  if (!listing) return pick;
  models::RecordOfTheDay day = new_day_pick(*listing, selection);
  // Another request, in this process or another instance, may have stored
  // today's pick first: the unique date keeps theirs, and this reply shows
  // it too, so that every caller sees the one pick of the day. Should that
  // row be gone again, or the insert fail otherwise, the reply shows its
  // own unsaved pick (id 0).
  if (auto stored = db.insert(day); !stored && stored.error().is(ErrorKind::unique_violation)) {
    if (auto winner = models::todays_pick(db, today)) return stored_pick(std::move(*winner));
  }
  pick.listing = std::move(*listing);
  pick.day = std::move(day);
  pick.breakdown = std::move(selection.Breakdown);
  return pick;
}

}  // namespace

std::string today_text() { return local_date_text(std::chrono::system_clock::now()); }

models::RecordOfTheDay new_day_pick(const models::Listing& listing, const ThermodynamicResponse& selection) {
  models::RecordOfTheDay day;
  day.Date = Timestamp::now_local();  // the date column keeps the local day of it
  day.ListingID = listing.ID;
  day.Listing = listing;
  day.ModelScore = number_entry(selection.Breakdown, "model_score");
  day.EntropyMeasure = number_entry(selection.Breakdown, "entropy_measure");
  day.SystemTemperature = number_entry(selection.Breakdown, "system_temperature");
  if (auto it = selection.Breakdown.find("selection_method"); it != selection.Breakdown.end() && it->second.is_string()) {
    day.SelectionMethod = std::string(it->second.get_string());
  }
  return day;
}

DashboardPick dashboard_pick(database::DB& db, const ExternalService& selector, bool force_refresh) {
  const std::string today = today_text();
  auto stored = models::todays_pick(db, today);
  if (stored && !force_refresh) return stored_pick(std::move(*stored));

  if (force_refresh) (void)models::remove_todays_pick(db, today);
  auto selection = selector.GetThermodynamicSelection(force_refresh);
  if (!selection) {
    log::info("Error getting thermodynamic selection: {}", selection.error().message());
    return fallback_pick(db, stored ? std::move(*stored) : models::RecordOfTheDay{});
  }
  if (!selection->Success) return {};
  return selected_pick(db, *selection, today);
}

}  // namespace nd::services
