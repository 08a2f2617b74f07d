#pragma once
// Per-statement figures: needledrop_db_statements_total{statement} and
// needledrop_db_statement_duration_seconds{statement}, fed by every
// database handle (database/statement_observer.hpp). Statement names are
// fixed in the code, so the series are a small fixed set.

#include "metrics/registry.hpp"

namespace nd::metrics {

// Statement durations in seconds, 0.5 ms to 10 s.
std::vector<double> statement_buckets();

// Starts counting into `registry`, which must outlive every statement.
// Once per process; a second call counts into the new registry instead.
void count_database_statements(Registry& registry);

}  // namespace nd::metrics
