// The front page: counts, model accuracy and the record of the day, which
// the recommender service chooses once a day (the best-scored listing
// stands in while it cannot).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "database/database.hpp"
#include "handlers/day_pick.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/model_accuracy.hpp"
#include "models/json.hpp"
#include "models/models.hpp"
#include "services/external_service.hpp"

namespace nd::handlers {
namespace {

// The dashboard answers the development front-end whatever the CORS
// policy said.
constexpr std::string_view kDashboardOrigin = "http://localhost:5173";

struct DashboardStats {
  std::int64_t NumRecords = 0;
  std::int64_t NumListings = 0;
  double Accuracy = 0;
  std::int64_t Unevaluated = 0;
  std::optional<models::Listing> RecordOfTheDay;
  std::optional<models::RecordOfTheDay> RecordOfTheDayObj;
  services::Breakdown Breakdown;
};

void writeStats(json::Writer& w, const DashboardStats& s) {
  w.begin_object();
  w.member("num_records", s.NumRecords);
  w.member("num_listings", s.NumListings);
  w.member("accuracy", s.Accuracy);
  w.member("unevaluated", s.Unevaluated);
  w.key("record_of_the_day");
  if (s.RecordOfTheDay) {
    models::write_json(w, *s.RecordOfTheDay);
  } else {
    w.null();
  }
  w.key("record_of_the_day_obj");
  if (s.RecordOfTheDayObj) {
    models::write_json(w, *s.RecordOfTheDayObj);
  } else {
    w.null();
  }
  w.key("breakdown").begin_object();
  for (const auto& [key, value] : s.Breakdown) {
    w.key(key);
    writeJsonValue(w, value);
  }
  w.end_object();
  w.end_object();
}

template <class T>
boost::json::value orNull(const std::optional<T>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// The metrics of a stored pick.
services::Breakdown storedBreakdown(const models::RecordOfTheDay& day) {
  return {
      {"model_score", day.ModelScore},
      {"entropy_measure", day.EntropyMeasure},
      {"system_temperature", day.SystemTemperature},
      {"utility_term", orNull(day.UtilityTerm)},
      {"entropy_term", orNull(day.EntropyTerm)},
      {"free_energy", orNull(day.FreeEnergy)},
      {"selection_probability", orNull(day.SelectionProbability)},
      {"total_candidates", orNull(day.TotalCandidates)},
      {"cluster_count", orNull(day.ClusterCount)},
      {"selection_method", boost::json::value(day.SelectionMethod)},
  };
}

}  // namespace

void Handler::GetDashboard(const http::Request& req, http::Response& res) const {
  // Counts and lookups that fail leave their zero values: the dashboard
  // always answers.
  DashboardStats stats;
  if (auto n = db->model<models::Record>().count()) stats.NumRecords = *n;
  if (auto n = db->model<models::Listing>().count()) stats.NumListings = *n;
  if (auto n = db->model<models::Listing>().where("evaluated = ?", false).count()) stats.Unevaluated = *n;
  if (auto accuracy = newestModelAccuracy(*db)) stats.Accuracy = *accuracy * 100.0;

  const std::string today = todayText();
  const bool forceRefresh = req.query("force_refresh") == "1";

  models::RecordOfTheDay day;
  auto stored = db->model<models::RecordOfTheDay>()
                    .where("date = ?", today)
                    .preload("Listing.Record")
                    .preload("Listing.Seller")
                    .first();
  if (stored) day = std::move(*stored);

  if (stored && !forceRefresh) {
    stats.RecordOfTheDay = day.Listing;
    stats.Breakdown = storedBreakdown(day);
    stats.RecordOfTheDayObj = std::move(day);
  } else {
    if (forceRefresh) (void)db->model<models::RecordOfTheDay>().where("date = ?", today).remove();
    auto selection = externalService->GetThermodynamicSelection(forceRefresh);
    if (!selection) {
      log::info("Error getting thermodynamic selection: {}", selection.error().message());
      auto best = db->model<models::Listing>()
                      .where("score > ?", 0)
                      .order("score DESC")
                      .preload("Record")
                      .preload("Seller")
                      .first();
      if (best) {
        // Shown, not stored: the next request asks the service again.
        stats.RecordOfTheDay = std::move(*best);
        stats.RecordOfTheDayObj = std::move(day);
        stats.Breakdown = {{"selection_method", "fallback_highest_score"}, {"error", "external service unavailable"}};
      }
    } else if (selection->Success) {
      if (auto listing = findListingWithRelations(*db, selection->ListingID)) {
        models::RecordOfTheDay pick = newDayPick(*listing, *selection);
        // A concurrent request may have stored today's pick first; the
        // unique date keeps theirs and this reply shows its own (id 0).
        (void)db->insert(pick);
        stats.RecordOfTheDay = std::move(*listing);
        stats.RecordOfTheDayObj = std::move(pick);
        stats.Breakdown = std::move(selection->Breakdown);
      }
    }
  }

  res.headers().set("Access-Control-Allow-Origin", kDashboardOrigin);
  json::Writer w;
  writeStats(w, stats);
  replyJson(res, 200, w);
}

void Handler::GetDashboardListings(const http::Request&, http::Response& res) const {
  auto best = db->model<models::Listing>().order("score DESC").limit(10).preload("Record").preload("Seller").find();
  auto random = db->model<models::Listing>().order("RANDOM()").limit(10).preload("Record").preload("Seller").find();

  json::Writer w;
  bool anyRandom = random && !random->empty();
  if (!best && !anyRandom) {
    w.null();
  } else {
    w.begin_array();
    if (best) {
      for (const auto& listing : *best) models::write_json(w, listing);
    }
    if (anyRandom) {
      for (const auto& listing : *random) models::write_json(w, listing);
    }
    w.end_array();
  }
  replyJson(res, 200, w);
}

}  // namespace nd::handlers
