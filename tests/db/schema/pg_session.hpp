#pragma once
// A plain libpq session on a test database, as psql or another service
// would hold one: the database's own behaviour (triggers, locks) is tested
// without the server's layer in between.

#include <libpq-fe.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_database.hpp"

namespace nd::test {

class PgSession {
 public:
  explicit PgSession(const TestDatabase& db) {
    const char* keywords[] = {"dbname", nullptr};
    const char* values[] = {db.name().c_str(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 0);
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("session: " + msg);
    }
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);  // "truncate cascades to ..."
  }
  ~PgSession() { PQfinish(conn_); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs SQL (several statements allowed); throws on failure.
  void exec(const std::string& sql) { (void)rows(sql); }

  // The rows of a query (first column of each, as text; NULL as "").
  std::vector<std::string> rows(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* res = params.empty() ? PQexec(conn_, sql.c_str())
                                   : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                  values.data(), nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(res);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = PQresultErrorMessage(res);
      PQclear(res);
      throw std::runtime_error("session: " + msg);
    }
    std::vector<std::string> out;
    for (int r = 0; r < PQntuples(res); ++r) out.emplace_back(PQgetvalue(res, r, 0));
    PQclear(res);
    return out;
  }

  std::int64_t number(const std::string& sql) {
    auto r = rows(sql);
    if (r.size() != 1) throw std::runtime_error("session: expected one row from " + sql);
    return std::stoll(r.front());
  }

 private:
  PGconn* conn_ = nullptr;
};

// The kept counts and the true ones, read in one snapshot.
struct Counts {
  std::int64_t records, listings, unevaluated;
  bool operator==(const Counts&) const = default;
};

inline Counts kept_counts(PgSession& s) {
  auto n = [&](const char* counter) {
    return s.number(std::string("SELECT coalesce(sum(n), 0) FROM row_counts WHERE counter = '") + counter + "'");
  };
  s.exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
  Counts c{n("records"), n("listings"), n("unevaluated_listings")};
  s.exec("COMMIT");
  return c;
}

inline Counts true_counts(PgSession& s) {
  s.exec("BEGIN ISOLATION LEVEL REPEATABLE READ");
  Counts c{s.number("SELECT count(*) FROM discogs_record"), s.number("SELECT count(*) FROM discogs_listing"),
           s.number("SELECT count(*) FROM discogs_listing WHERE evaluated = false")};
  s.exec("COMMIT");
  return c;
}

inline void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{records " << c.records << ", listings " << c.listings << ", unevaluated " << c.unevaluated << "}";
}

}  // namespace nd::test
