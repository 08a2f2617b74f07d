/*
 * Fetches one row, newest updated_at first, and turns a failed read and a missing model into the
 * same empty result.
 */
#include "handlers/model_accuracy.hpp"

#include "models/models.hpp"

namespace nd::handlers {

std::optional<double> newestModelAccuracy(database::DB& db) {
  auto model = db.model<models::RecommendationModel>().select("id, last_accuracy").order("updated_at DESC").first();
  if (!model) return std::nullopt;
  return model->LastAccuracy;
}

}  // namespace nd::handlers
