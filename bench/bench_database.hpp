#pragma once
// The benchmarks' database and output set-up.

#include <memory>

#include "support/test_database.hpp"

namespace nd::bench {

// A throwaway database (see test::TestDatabase: libpq environment, schema
// loaded, dropped when destroyed) filled with bench/dataset.sql.
// Throws std::runtime_error when it cannot be made or loaded.
std::unique_ptr<test::TestDatabase> dataset_database();

// Points standard output (where the statement log goes) at /dev/null and
// gives std::cout, which the benchmark reports use, the original output.
// The statement lines are still formatted and written, as in the server.
void silence_statement_log();

}  // namespace nd::bench
