/*
 * Reads the recommender's tables; the newest accuracy is split into building a statement and
 * reading its rows, so a direct call and a batch go through the same code.
 */
#include "models/recommendation_queries.hpp"

namespace nd::models {

namespace {

// Both halves build their query here, so the columns the statement selects stay the ones the
// reader maps; a change to the select list reaches both.
database::Query<RecommendationModel> newest_model_first(database::Session& s) {
  return s.model<RecommendationModel>().named("newest_model_accuracy").select("id, last_accuracy").order("updated_at DESC");
}

}  // namespace

std::optional<double> newest_model_accuracy(database::Session& s) {
  auto st = newest_model_accuracy_statement(s);
  // A statement that cannot be built gives nullopt, just like a failed read.
  if (!st) return std::nullopt;
  return newest_model_accuracy_from(s, s.run(*st));
}

Result<database::Statement> newest_model_accuracy_statement(database::Session& s) {
  return newest_model_first(s).first_statement();
}

std::optional<double> newest_model_accuracy_from(database::Session& s, Result<database::Rows> rows) {
  auto model = newest_model_first(s).first_from(std::move(rows));
  if (!model) return std::nullopt;
  return model->LastAccuracy;
}

Result<std::vector<RecommendationMetrics>> sessions_newest_first(database::Session& s) {
  return s.model<RecommendationMetrics>().named("sessions_newest_first").order("session_date DESC").find();
}

}  // namespace nd::models
