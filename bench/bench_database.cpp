/*
 * Loads the benchmark SQL into a throwaway database, and splits the process's output: descriptor 1
 * goes to /dev/null while std::cout keeps a duplicate of the original.
 */
#include "bench_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <ext/stdio_filebuf.h>

namespace nd::bench {

std::unique_ptr<test::TestDatabase> dataset_database() {
  std::ifstream in(std::string(ND_SOURCE_DIR) + "/bench/dataset.sql");
  if (!in) throw std::runtime_error("bench database: cannot read bench/dataset.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  auto database = std::make_unique<test::TestDatabase>();
  database->exec(sql.str());
  return database;
}

void silence_statement_log() {
  // Flushed before the switch, since text still buffered would otherwise follow descriptor 1 to
  // /dev/null and be lost.
  std::fflush(stdout);
  std::cout.flush();
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (saved < 0 || null_fd < 0) return;
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);
  // Lives for the whole run: std::cout writes through it.
  static __gnu_cxx::stdio_filebuf<char> report(saved, std::ios::out);
  std::cout.rdbuf(&report);
}

}  // namespace nd::bench
