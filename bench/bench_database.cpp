#include "bench_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <ext/stdio_filebuf.h>
#include <libpq-fe.h>

#include "database/sql_text.hpp"

namespace nd::bench {
namespace {

PGconn* connect_to(const std::string& dbname) {
  const char* keywords[] = {"dbname", nullptr};
  const char* values[] = {dbname.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string msg = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("bench database: cannot connect: " + msg);
  }
  return conn;
}

// Runs SQL (several statements allowed) on a fresh connection to dbname.
void run_on(const std::string& dbname, const std::string& sql) {
  PGconn* conn = connect_to(dbname);
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  const std::string msg = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error("bench database: " + msg);
}

std::string read_file(const std::string& relative) {
  std::ifstream in(std::string(ND_SOURCE_DIR) + "/" + relative);
  if (!in) throw std::runtime_error("bench database: cannot read " + relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string maintenance_db() {
  const char* v = std::getenv("PGDATABASE");
  return v && *v ? v : "postgres";
}

}  // namespace

BenchDatabase::BenchDatabase() : name_(fmt::format("nd_bench_{}", getpid())) {
  const std::string quoted = database::quote_ident(name_);
  run_on(maintenance_db(), "DROP DATABASE IF EXISTS " + quoted);
  run_on(maintenance_db(), "CREATE DATABASE " + quoted);
  try {
    run_on(name_, read_file("db/schema.sql"));
    run_on(name_, read_file("bench/dataset.sql"));
    auto db = database::Open("dbname=" + name_, database::PoolLimits{});
    if (!db) throw std::runtime_error("bench database: " + db.error().message());
    db_ = std::move(*db);
  } catch (...) {
    run_on(maintenance_db(), "DROP DATABASE IF EXISTS " + quoted);
    throw;
  }
}

BenchDatabase::~BenchDatabase() {
  db_.reset();  // closes the pool's connections before the drop
  try {
    run_on(maintenance_db(), "DROP DATABASE IF EXISTS " + database::quote_ident(name_) + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
  }
}

void silence_statement_log() {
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
