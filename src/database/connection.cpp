#include "database/connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "core/ascii.hpp"
#include "core/cancellation.hpp"
#include "database/cancel_request.hpp"

namespace nd::database {
namespace {

constexpr std::string_view kUniqueViolation = "23505";
// Refusals for the moment: lock_not_available (lock_timeout),
// query_canceled (statement_timeout), serialization_failure,
// deadlock_detected.
constexpr std::string_view kBusyStates[] = {"55P03", "57014", "40001", "40P01"};
// A write on a server that is (now) a standby: a primary demoted under us.
constexpr std::string_view kReadOnlyTransaction = "25006";
constexpr std::string_view kAdminShutdown = "57P01";
// The cached plan no longer fits (the table changed) or the prepared name is
// gone: forget it, so the next use prepares afresh.
constexpr std::string_view kCachedPlanChanged = "0A000";
constexpr std::string_view kUnknownStatementName = "26000";
constexpr const char* kSetDateStyle = "SET DateStyle = ISO";
constexpr std::string_view kCancelledBeforeStart = "canceling statement due to user request (before it was sent)";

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
  return Error(msg.empty() ? "connection lost" : msg, ErrorKind::connection);
}

// Whether a statement's failure says the server went away, as opposed to
// refusing the statement: SQLSTATE class 08 (connection exception), a
// server shutting down or starting up (57P01..57P03), or a dead socket.
// A read-only server counts too: the primary this connection reached is
// one no longer, and a new connection finds the one that is.
bool lost_server(PGconn* conn, const char* code) {
  if (PQstatus(conn) != CONNECTION_OK) return true;
  if (!code) return false;
  std::string_view c(code);
  return c.starts_with("08") || c == "57P01" || c == "57P02" || c == "57P03" || c == kReadOnlyTransaction;
}

ErrorKind kind_of(PGconn* conn, const char* code) {
  if (code && code == kUniqueViolation) return ErrorKind::unique_violation;
  if (code && std::ranges::find(kBusyStates, std::string_view(code)) != std::end(kBusyStates) &&
      PQstatus(conn) == CONNECTION_OK) {
    return ErrorKind::busy;
  }
  return lost_server(conn, code) ? ErrorKind::connection : ErrorKind::generic;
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
  return Error(std::move(msg), kind_of(conn, code));
}

Result<Rows> take(PGconn* conn, PGresult* res, std::string* sqlstate = nullptr) {
  if (auto err = result_error(conn, res, sqlstate)) {
    if (res) PQclear(res);
    return std::unexpected(std::move(*err));
  }
  return Rows(res);
}

// The parameters of one statement as libpq takes them. A value holding a
// NUL byte is sent with its length (in binary form), so the server sees the
// whole value and refuses it (text cannot hold 0x00) instead of reading it
// as C text cut at the NUL.
struct WireParams {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  explicit WireParams(const std::vector<Param>& params) {
    values.reserve(params.size());
    lengths.reserve(params.size());
    formats.reserve(params.size());
    for (const Param& p : params) {
      bool has_nul = p.text && p.text->find('\0') != std::string::npos;
      values.push_back(p.text ? p.text->data() : nullptr);
      lengths.push_back(p.text ? static_cast<int>(p.text->size()) : 0);
      formats.push_back(has_nul ? 1 : 0);
    }
  }
  int count() const { return static_cast<int>(values.size()); }
};

// Reads one pipelined command's results up to its end marker; keeps the
// first (a later one cannot exist for the statements we send).
PGresult* read_command(PGconn* conn) {
  PGresult* kept = nullptr;
  while (PGresult* r = PQgetResult(conn)) {
    if (!kept) {
      kept = r;
    } else {
      PQclear(r);
    }
  }
  return kept;
}

void read_sync(PGconn* conn) {
  if (PGresult* r = PQgetResult(conn)) PQclear(r);
}

std::string set_statement_timeout(std::chrono::milliseconds t) {
  return fmt::format("SET statement_timeout = {}", t.count());
}

}  // namespace

bool is_read_only(std::string_view sql) {
  sql = ascii::trim_start(sql, ascii::kWhiteSpace);
  if (sql.size() < 6 || !ascii::iequals(sql.substr(0, 6), "select")) return false;
  std::string lower = ascii::to_lower(sql);
  for (std::string_view lock : {" for update", " for no key update", " for share", " for key share"}) {
    if (lower.find(lock) != std::string::npos) return false;
  }
  return true;
}

Connection::Connection(pg_conn* conn, const ConnectionSettings& settings)
    : conn_(conn), settings_(settings), statement_timeout_(settings.read_timeout) {}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& conninfo, const ConnectionSettings& settings) {
  // Given after the connection string, so these win over anything in it.
  std::string connect_timeout = std::to_string(settings.connect_timeout.count());
  // A silent network (packets dropped, not refused) sends no error: these
  // end a connection whose data goes unacknowledged, or whose server stops
  // answering probes, within about tcp_user_timeout. The server's own
  // kernel acknowledges while a statement runs, so long statements are not
  // cut short.
  std::string user_timeout = std::to_string(settings.tcp_user_timeout.count());
  std::string idle = std::to_string(settings.keepalives_idle.count());
  std::string interval = std::to_string(settings.keepalives_interval.count());
  std::string count = std::to_string(settings.keepalives_count);
  std::string options = fmt::format("-c statement_timeout={} -c lock_timeout={}", settings.read_timeout.count(),
                                    settings.lock_timeout.count());
  // Parallel workers are the database operator's choice unless set here.
  if (settings.parallel_workers_per_gather) {
    options += fmt::format(" -c max_parallel_workers_per_gather={}", *settings.parallel_workers_per_gather);
  }
  std::vector<const char*> keywords = {"dbname",           "client_encoding",  "connect_timeout",
                                       "options",          "keepalives",       "keepalives_idle",
                                       "keepalives_interval", "keepalives_count", "tcp_user_timeout"};
  std::vector<const char*> values = {conninfo.c_str(), "UTF8",          connect_timeout.c_str(),
                                     options.c_str(),  "1",             idle.c_str(),
                                     interval.c_str(), count.c_str(),   user_timeout.c_str()};
  if (!settings.target_session_attrs.empty()) {
    keywords.push_back("target_session_attrs");
    values.push_back(settings.target_session_attrs.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
  if (!conn) return fail("out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err = connection_error(conn);
    PQfinish(conn);
    return std::unexpected(std::move(err));
  }
  // Server notices (and a shutdown's farewell) are not ours to print.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Connection> c(new Connection(conn, settings));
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

bool Connection::in_transaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

bool Connection::reusable() {
  if (broken() && drop_reason_.empty()) drop_reason_ = "connection lost";
  if (!drop_reason_.empty() || cancel_in_flight_ || in_transaction() || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) {
    return false;
  }
  // Nothing is due from the server between statements. Anything that came
  // anyway is, in practice, the farewell of a server shutting down (an
  // error message and end of file), so the connection is not trusted again.
  pollfd p{PQsocket(conn_), POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  drop_reason_ = "the server ended the session";
  return false;
}

void Connection::note_failure(const std::string& sqlstate) {
  if (!drop_reason_.empty()) return;
  if (sqlstate == kReadOnlyTransaction) {
    drop_reason_ = "the server is read-only (SQLSTATE 25006)";
  } else if (sqlstate == kAdminShutdown) {
    drop_reason_ = "terminated by the administrator (SQLSTATE 57P01)";
  } else if (broken()) {
    drop_reason_ = "connection lost";
  }
}

std::string Connection::server_address() const {
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  return fmt::format("{}:{}", host ? host : "?", port ? port : "?");
}

Result<Rows> Connection::execute(const Statement& st) {
  const Statement* one[] = {&st};
  return std::move(execute_batch(one).front().result);
}

const std::string* Connection::prepared_name(const Statement& st, bool& fresh) {
  fresh = false;
  if (!st.reusable) return nullptr;
  if (auto it = prepared_.find(st.sql); it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared) return nullptr;
  // A builder statement's text varies under one name (its filters, its
  // number of values), so the text's hash tells the shapes apart. Two
  // shapes of one name with the same hash are rare: the second runs
  // unprepared.
  std::string name = prepared_statement_name(st.name, st.sql);
  if (!prepared_names_.insert(name).second) return nullptr;
  fresh = true;
  return &prepared_.emplace(st.sql, std::move(name)).first->second;
}

void Connection::forget_prepared(const std::string& sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) return;
  prepared_names_.erase(it->second);
  prepared_.erase(it);
}

std::string prepared_statement_name(std::string_view name, std::string_view sql) {
  // FNV-1a: stable across runs and builds, so one shape has one name on
  // every connection and in every process.
  std::uint32_t hash = 2166136261u;
  for (char c : sql) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return fmt::format("{}_{:08x}", name.substr(0, StatementName::kMaxLength), hash);
}

std::vector<Outcome> Connection::execute_batch(std::span<const Statement* const> statements) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<Outcome> out;
  out.reserve(statements.size());
  auto fail_rest = [&](const Error& err) {
    while (out.size() < statements.size()) out.push_back({std::unexpected(err), elapsed()});
    return std::move(out);
  };

  const bool in_tx = in_transaction();
  const bool reads = !in_tx && std::ranges::all_of(statements, [](const Statement* st) { return is_read_only(st->sql); });
  // Writes always finish: only reads outside a transaction are cancelled.
  Cancellation* cancellation = reads ? current_cancellation() : nullptr;
  if (cancellation && cancellation->cancelled()) return fail_rest(Error(fmt::format("ERROR: {}", kCancelledBeforeStart)));

  if (PQenterPipelineMode(conn_) != 1) return fail_rest(connection_error(conn_));

  // Each statement ends with a sync of its own, so each runs (and fails)
  // by itself. A changed statement_timeout goes first, in its own sync, so
  // that a failing statement cannot roll it back.
  const auto wanted_timeout = reads ? settings_.read_timeout : settings_.write_timeout;
  const bool set_timeout = !in_tx && wanted_timeout != statement_timeout_;
  struct Sent {
    const std::string* fresh_name = nullptr;  // prepared in this batch
  };
  std::vector<Sent> sent;
  sent.reserve(statements.size());
  bool send_ok = true;
  if (set_timeout) {
    send_ok = PQsendQueryParams(conn_, set_statement_timeout(wanted_timeout).c_str(), 0, nullptr, nullptr, nullptr,
                                nullptr, 0) == 1 &&
              PQpipelineSync(conn_) == 1;
  }
  for (std::size_t i = 0; send_ok && i < statements.size(); ++i) {
    const Statement& st = *statements[i];
    WireParams params(st.params);
    bool fresh = false;
    const std::string* name = prepared_name(st, fresh);
    if (fresh) send_ok = PQsendPrepare(conn_, name->c_str(), st.sql.c_str(), params.count(), nullptr) == 1;
    if (send_ok && name) {
      send_ok = PQsendQueryPrepared(conn_, name->c_str(), params.count(), params.values.data(), params.lengths.data(),
                                    params.formats.data(), 0) == 1;
    } else if (send_ok) {
      send_ok = PQsendQueryParams(conn_, st.sql.c_str(), params.count(), nullptr, params.values.data(),
                                  params.lengths.data(), params.formats.data(), 0) == 1;
    }
    send_ok = send_ok && PQpipelineSync(conn_) == 1;
    sent.push_back({fresh ? name : nullptr});
  }

  // Registered once the statements are on their way: a cancel that came
  // earlier runs the callback at once, which still reaches the server. The
  // callback only queues the request (see cancel_request.hpp): it runs on
  // whichever thread cancels, an I/O thread among them.
  std::shared_ptr<CancelRequest> cancel;
  std::optional<CancelCallback> on_cancel;
  if (cancellation) {
    cancel = std::make_shared<CancelRequest>(PQgetCancel(conn_));
    on_cancel.emplace([cancel] { cancel->send(); });
  }

  if (set_timeout && send_ok) {
    PGresult* r = read_command(conn_);
    if (r && PQresultStatus(r) == PGRES_COMMAND_OK) statement_timeout_ = wanted_timeout;
    if (r) PQclear(r);
    read_sync(conn_);
  }
  for (std::size_t i = 0; i < sent.size() && send_ok; ++i) {
    const Statement& st = *statements[i];
    std::optional<Error> prepare_error;
    if (sent[i].fresh_name) {
      PGresult* prepared = read_command(conn_);
      prepare_error = result_error(conn_, prepared);
      if (prepared) PQclear(prepared);
    }
    std::string sqlstate;
    Result<Rows> rows = take(conn_, read_command(conn_), &sqlstate);
    read_sync(conn_);
    if (prepare_error) rows = std::unexpected(*prepare_error);
    bool stale = sqlstate == kCachedPlanChanged || sqlstate == kUnknownStatementName;
    if (prepare_error || stale) forget_prepared(st.sql);
    if (!rows) note_failure(sqlstate);
    out.push_back({std::move(rows), elapsed()});
  }
  on_cancel.reset();
  // A cancel still on its way could stop this connection's next statement.
  if (cancel && !cancel->settle()) cancel_in_flight_ = true;
  if (!send_ok) {
    // Names handed out for statements that never reached the server.
    for (std::size_t i = out.size(); i < sent.size(); ++i) {
      if (sent[i].fresh_name) forget_prepared(statements[i]->sql);
    }
    Error err = connection_error(conn_);
    note_failure({});
    (void)PQexitPipelineMode(conn_);
    return fail_rest(err);
  }
  (void)PQexitPipelineMode(conn_);
  return out;
}

}  // namespace nd::database
