#include "database/connection.hpp"

#include <poll.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

namespace nd::database {
namespace {

constexpr std::string_view kUniqueViolation = "23505";
// The cached plan no longer fits (the table changed) or the prepared name is
// gone: forget it, so the next use prepares afresh.
constexpr std::string_view kCachedPlanChanged = "0A000";
constexpr std::string_view kUnknownStatementName = "26000";
constexpr const char* kSetDateStyle = "SET DateStyle = ISO";

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); the log and error texts want one.
std::string one_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

Error connection_error(PGconn* conn) {
  std::string msg = one_line(PQerrorMessage(conn));
  return Error(msg.empty() ? "connection lost" : msg);
}

// Builds the error of a failed result, or nothing when it succeeded.
std::optional<Error> result_error(PGconn* conn, PGresult* res, std::string* sqlstate = nullptr) {
  if (!res) return connection_error(conn);
  ExecStatusType st = PQresultStatus(res);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return std::nullopt;
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!primary) return connection_error(conn);
  std::string msg = fmt::format("{}: {}", severity ? severity : "ERROR", one_line(primary));
  if (code) msg += fmt::format(" (SQLSTATE {})", code);
  if (sqlstate && code) *sqlstate = code;
  return Error(std::move(msg), code && code == kUniqueViolation ? ErrorKind::unique_violation : ErrorKind::generic);
}

Result<Rows> take(PGconn* conn, PGresult* res, std::string* sqlstate = nullptr) {
  if (auto err = result_error(conn, res, sqlstate)) {
    if (res) PQclear(res);
    return std::unexpected(std::move(*err));
  }
  return Rows(res);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const std::string& conninfo) {
  const char* keywords[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {conninfo.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (!conn) return fail("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err = connection_error(conn);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
  // Server notices (and a shutdown's farewell) are not ours to print.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Connection> c(new Connection(conn));
  // Times are read in the ISO output style; a server set up otherwise gets
  // told once per connection.
  const char* style = PQparameterStatus(conn, "DateStyle");
  if (!style || !std::string_view(style).starts_with("ISO")) {
    if (auto r = take(conn, PQexec(conn, kSetDateStyle)); !r) return std::unexpected(r.error());
  }
  return c;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::broken() const { return PQstatus(conn_) != CONNECTION_OK; }

bool Connection::reusable() {
  if (broken() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  // Nothing is due from the server between statements. Anything that came
  // anyway is, in practice, the farewell of a server shutting down (an
  // error message and end of file), so the connection is not trusted again.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

Result<Rows> Connection::execute(const Statement& st) {
  std::vector<const char*> values;
  values.reserve(st.params.size());
  for (const Param& p : st.params) values.push_back(p.text ? p.text->c_str() : nullptr);

  if (st.reusable && (prepared_.contains(st.sql) || prepared_.size() < kMaxPrepared)) {
    return execute_prepared(st, values.data());
  }
  return take(conn_, PQexecParams(conn_, st.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0));
}

Result<Rows> Connection::execute_prepared(const Statement& st, const char* const* values) {
  auto it = prepared_.find(st.sql);
  if (it == prepared_.end()) {
    std::string name = fmt::format("nd_{}", ++next_name_);
    auto prepared = take(conn_, PQprepare(conn_, name.c_str(), st.sql.c_str(), static_cast<int>(st.params.size()), nullptr));
    if (!prepared) return std::unexpected(prepared.error());
    it = prepared_.emplace(st.sql, std::move(name)).first;
  }
  std::string sqlstate;
  auto rows = take(conn_,
                   PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(st.params.size()), values, nullptr, nullptr, 0),
                   &sqlstate);
  if (!rows && (sqlstate == kCachedPlanChanged || sqlstate == kUnknownStatementName)) prepared_.erase(it);
  return rows;
}

}  // namespace nd::database
