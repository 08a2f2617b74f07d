#pragma once
// Every statement the service runs on the recommender's tables
// (discogs_recommendationmodel, discogs_recommendationmetrics); the
// recommender service writes them, we only read.

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "database/query_builder.hpp"
#include "models/models.hpp"

namespace nd::models {

// last_accuracy (a fraction of 1) of the most recently updated model; none
// when there is no model or the read fails. The model blobs are not read.
std::optional<double> newest_model_accuracy(database::Session& s);
// The same read in two halves, for a Session::batch: its statement, then the
// reading of the rows it returned.
Result<database::Statement> newest_model_accuracy_statement(database::Session& s);
std::optional<double> newest_model_accuracy_from(database::Session& s, Result<database::Rows> rows);

// Every training session, the newest first.
Result<std::vector<RecommendationMetrics>> sessions_newest_first(database::Session& s);

}  // namespace nd::models
