#pragma once
// The stored model's accuracy, as the dashboard and the performance view
// read it.

#include <optional>

#include "database/database.hpp"

namespace nd::handlers {

// last_accuracy (a fraction of 1) of the most recently updated model; none
// when there is no model or the read fails. The model blobs are not read.
std::optional<double> newestModelAccuracy(database::DB& db);

}  // namespace nd::handlers
