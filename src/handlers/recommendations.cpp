// The scoring screens: keeper predictions, the user's keeper choices (and
// training on them) and the model's track record.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/model_accuracy.hpp"
#include "handlers/number_input.hpp"
#include "models/models.hpp"
#include "services/external_service.hpp"

namespace nd::handlers {
namespace {

struct Prediction {
  std::int64_t id = 0;
  bool prediction = false;
  double probability = 0;
};

// An array of predictions, or null when there are none.
void writePredictions(json::Writer& w, const std::vector<Prediction>& predictions) {
  if (predictions.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const Prediction& p : predictions) {
    w.begin_object();
    w.member("id", p.id).member("prediction", p.prediction).member("probability", p.probability);
    w.end_object();
  }
  w.end_array();
}

// In UTC to the second: 2024-07-01T09:30:15Z.
std::string sessionDateText(const Timestamp& t) { return rfc3339(Timestamp{t.unix_seconds, 0, 0}); }

}  // namespace

void Handler::GetRecommendationPredictions(const http::Request& req, http::Response& res) const {
  std::vector<std::string> values = req.query_all("listing_ids");
  if (values.empty()) {
    json::Writer w;
    w.begin_array().end_array();
    return replyJson(res, 200, w);
  }
  std::vector<std::int64_t> ids = parseIds(values);

  std::vector<Prediction> predictions;
  auto reply = externalService->GetRecommendations(ids);
  if (reply) {
    for (const auto& p : reply->Predictions) predictions.push_back({p.ID, p.Prediction, p.Probability});
  } else {
    log::info("Error calling recommendation service: {}", reply.error().message());
    // Without the service every listing counts as a possible keeper.
    for (std::int64_t id : ids) predictions.push_back({id, true, 0.5});
  }
  json::Writer w;
  writePredictions(w, predictions);
  replyJson(res, 200, w);
}

void Handler::SubmitRecommendations(const http::Request& req, http::Response& res) const {
  std::vector<std::int64_t> listingIDs = parseIds(req.form_all("listing_ids"));
  std::vector<std::int64_t> keeperIDs = parseIds(req.form_all("keeper_ids"));

  for (std::int64_t id : listingIDs) {
    bool kept = std::find(keeperIDs.begin(), keeperIDs.end(), id) != keeperIDs.end();
    // One statement per listing; a failure or a missing listing does not
    // stop the others.
    (void)db->model<models::Listing>().where("id = ?", id).updates({{"evaluated", true}, {"kept", kept}});
  }

  if (auto trained = externalService->TrainModel(listingIDs, keeperIDs); !trained) {
    log::info("Error training model: {}", trained.error().message());
  }
  json::Writer w;
  w.begin_object().member("success", true).end_object();
  replyJson(res, 200, w);
}

void Handler::GetModelPerformanceStats(const http::Request&, http::Response& res) const {
  // As stored, not as the dashboard's percentage.
  double accuracy = newestModelAccuracy(*db).value_or(0);
  std::vector<models::RecommendationMetrics> sessions;
  if (auto rows = db->model<models::RecommendationMetrics>().order("session_date DESC").find()) sessions = std::move(*rows);

  json::Writer w;
  w.begin_object();
  w.member("accuracy", accuracy);
  w.key("sessions");
  if (sessions.empty()) {
    w.null();
  } else {
    w.begin_array();
    for (const auto& s : sessions) {
      w.begin_object();
      w.member("accuracy", s.Accuracy);
      w.member("num_samples", s.NumSamples);
      w.member("precision", s.Precision);
      w.member("session_date", sessionDateText(s.SessionDate));
      w.end_object();
    }
    w.end_array();
  }
  w.member("total_sessions", static_cast<std::int64_t>(sessions.size()));
  w.end_object();
  replyJson(res, 200, w);
}

}  // namespace nd::handlers
