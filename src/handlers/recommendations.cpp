// The scoring screens: keeper predictions, the user's keeper choices (and
// training on them) and the model's track record.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/number_input.hpp"
#include "models/listing_queries.hpp"
#include "models/models.hpp"
#include "models/recommendation_queries.hpp"
#include "services/external_service.hpp"

namespace nd::handlers {
namespace {

struct Prediction {
  std::int64_t id = 0;
  bool prediction = false;
  double probability = 0;
};

// An array of predictions, or null when there are none.
void write_predictions(json::Writer& w, const std::vector<Prediction>& predictions) {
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
std::string session_date_text(const Timestamp& t) { return rfc3339(Timestamp{t.unix_seconds, 0, 0}); }

// An array of training sessions, or null when there are none.
void write_sessions(json::Writer& w, const std::vector<models::RecommendationMetrics>& sessions) {
  if (sessions.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (const auto& s : sessions) {
    w.begin_object();
    w.member("accuracy", s.Accuracy);
    w.member("num_samples", s.NumSamples);
    w.member("precision", s.Precision);
    w.member("session_date", session_date_text(s.SessionDate));
    w.end_object();
  }
  w.end_array();
}

// The listed listings, each once: those among the keepers and the others.
// Keepers that are not listed are not marked.
struct KeeperChoices {
  std::vector<std::int64_t> keepers;
  std::vector<std::int64_t> others;
};
KeeperChoices split_by_choice(const std::vector<std::int64_t>& listing_ids,
                              const std::vector<std::int64_t>& keeper_ids) {
  const std::unordered_set<std::int64_t> keepers(keeper_ids.begin(), keeper_ids.end());
  std::unordered_set<std::int64_t> seen;
  KeeperChoices choices;
  for (std::int64_t id : listing_ids) {
    if (!seen.insert(id).second) continue;
    (keepers.contains(id) ? choices.keepers : choices.others).push_back(id);
  }
  return choices;
}

}  // namespace

void Handler::GetRecommendationPredictions(const http::Request& req, http::Response& res) const {
  std::vector<std::string> values = req.query_all("listing_ids");
  if (values.empty()) {
    json::Writer w;
    w.begin_array().end_array();
    return reply_json(res, 200, w);
  }
  std::vector<std::int64_t> ids = parse_ids(values);

  std::vector<Prediction> predictions;
  auto reply = external_service->GetRecommendations(ids);
  if (reply) {
    for (const auto& p : reply->Predictions) predictions.push_back({p.ID, p.Prediction, p.Probability});
  } else {
    log::info("Error calling recommendation service: {}", reply.error().message());
    // Without the service every listing counts as a possible keeper.
    for (std::int64_t id : ids) predictions.push_back({id, true, 0.5});
  }
  json::Writer w;
  write_predictions(w, predictions);
  reply_json(res, 200, w);
}

void Handler::SubmitRecommendations(const http::Request& req, http::Response& res) const {
  std::vector<std::int64_t> listing_ids = parse_ids(req.form_all("listing_ids"));
  std::vector<std::int64_t> keeper_ids = parse_ids(req.form_all("keeper_ids"));

  // A failure or a missing listing does not stop the others.
  const KeeperChoices choices = split_by_choice(listing_ids, keeper_ids);
  (void)models::record_evaluations(*db, choices.keepers, true);
  (void)models::record_evaluations(*db, choices.others, false);

  if (auto trained = external_service->TrainModel(listing_ids, keeper_ids); !trained) {
    log::info("Error training model: {}", trained.error().message());
  }
  json::Writer w;
  w.begin_object().member("success", true).end_object();
  reply_json(res, 200, w);
}

void Handler::GetModelPerformanceStats(const http::Request&, http::Response& res) const {
  // As stored, not as the dashboard's percentage.
  database::Session& reads = read_only_session();
  double accuracy = models::newest_model_accuracy(reads).value_or(0);
  std::vector<models::RecommendationMetrics> sessions;
  if (auto rows = models::sessions_newest_first(reads)) sessions = std::move(*rows);

  json::Writer w;
  w.begin_object();
  w.member("accuracy", accuracy);
  w.key("sessions");
  write_sessions(w, sessions);
  w.member("total_sessions", static_cast<std::int64_t>(sessions.size()));
  w.end_object();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
