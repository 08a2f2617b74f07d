#include "models/recommendation_queries.hpp"

namespace nd::models {

std::optional<double> newest_model_accuracy(database::Session& s) {
  auto model = s.model<RecommendationModel>().select("id, last_accuracy").order("updated_at DESC").first();
  if (!model) return std::nullopt;
  return model->LastAccuracy;
}

Result<std::vector<RecommendationMetrics>> sessions_newest_first(database::Session& s) {
  return s.model<RecommendationMetrics>().order("session_date DESC").find();
}

}  // namespace nd::models
