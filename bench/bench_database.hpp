#pragma once
// A throwaway database loaded with db/schema.sql and bench/dataset.sql for
// one benchmark run. It connects with the usual libpq environment (PGHOST,
// PGPORT, PGUSER, PGPASSWORD; PGDATABASE, default "postgres", only to
// create and drop) and drops the database again when destroyed.

#include <memory>
#include <string>

#include "database/database.hpp"

namespace nd::bench {

class BenchDatabase {
 public:
  // Throws std::runtime_error when the database cannot be made or loaded.
  BenchDatabase();
  ~BenchDatabase();
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  std::shared_ptr<database::DB> handle() { return db_; }

 private:
  std::string name_;
  std::shared_ptr<database::DB> db_;
};

// Points standard output (where the statement log goes) at /dev/null and
// gives std::cout, which the benchmark reports use, the original output.
// The statement lines are still formatted and written, as in the server.
void silence_statement_log();

}  // namespace nd::bench
