/*
 * Runs statements on pooled connections, logs their outcomes, wraps them in transactions and opens
 * the database at start-up. Outside a transaction a statement or batch leases a connection for
 * itself; a transaction keeps one lease from BEGIN until COMMIT or ROLLBACK. Both paths meet in
 * batch_on, which has the connection execute the statements and passes each outcome to write_log.
 * Ending a transaction gives up its lease, and later calls on it are refused. The statement
 * listener is shared between threads and has a mutex of its own.
 */
#include "database/database.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_field.hpp"
#include "core/request_id.hpp"
#include "database/sql_text.hpp"
#include "database/statement_observer.hpp"

namespace nd::database {
namespace {

constexpr Sql kBegin{"BEGIN", Sql::Name{"begin"}};
constexpr Sql kCommit{"COMMIT", Sql::Name{"commit"}};
constexpr Sql kRollback{"ROLLBACK", Sql::Name{"rollback"}};
constexpr Sql kCountPublicTables{"SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'public'",
                                 Sql::Name{"count_public_tables"}};
// The log tag in write_log spells out 200ms as text, so the two change together.
constexpr double kSlowMillis = 200;

// Not marked reusable, so the connection runs it without preparing it.
Statement control(const Sql& sql) { return Statement{std::string(sql.text), {}, false, std::string(sql.name.view())}; }

// Statements are one line in the log; error texts may carry line breaks.
std::string flatten(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return out;
}

// An empty secret is found at every position, so it has to return early.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search resumes behind the three stars just written; a secret that is itself "*" would
  // otherwise match its own mask forever.
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace

const Error kRecordNotFound("record not found", ErrorKind::not_found);

// Cut to whole microseconds, the precision PostgreSQL timestamps keep, so a value compares equal
// after a round trip: 123456789 ns becomes 123456000.
Timestamp db_now() {
  Timestamp t = Timestamp::now_local();
  t.nanos -= t.nanos % 1000;
  return t;
}

// ---- DB ----

DB::DB(std::string conninfo, PoolLimits limits, std::string server)
    : pool_(std::move(conninfo), limits), server_(std::move(server)) {}

// An empty function is stored as null, which turns listening off.
void DB::set_statement_listener(std::function<void(std::string_view)> listener) {
  auto shared = listener ? std::make_shared<const std::function<void(std::string_view)>>(std::move(listener)) : nullptr;
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(shared);
}

// For a batch, millis counts from the start of the whole batch: a quick statement queued behind
// one of 250 ms is tagged slow as well. A failed statement logs 0 rows.
void DB::write_log(const Statement& st, double millis, const Result<Rows>& result) {
  // Values are cut and their control characters escaped (render_for_log);
  // an error text may quote a value too.
  const std::string& request = request_id::current();
  std::string line = fmt::format("{}[server={}] [statement={}] {}[{:.3f}ms] [rows:{}] {}",
                                 millis >= kSlowMillis ? "SLOW SQL >= 200ms " : "", server_, st.name,
                                 request.empty() ? std::string() : fmt::format("[request={}] ", request), millis,
                                 result ? result->affected() : 0, flatten(render_for_log(st.sql, st.params)));
  if (!result) line += fmt::format(" | error: {}", log::escape_controls(flatten(result.error().message())));
  pool_.count_statement(static_cast<bool>(result));
  observe_statement(st.name, millis / 1000.0, static_cast<bool>(result));
  log::write_stdout(line);
  std::shared_ptr<const std::function<void(std::string_view)>> listener;
  {
    // Only the pointer is copied under the lock. The call runs outside it, so a listener may
    // replace itself without deadlock, and the copy keeps the old one alive until it returns.
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) (*listener)(line);
}

namespace {

// The pointers refer to the caller's vector, which must stay alive and unchanged while they are
// used.
std::vector<const Statement*> pointers_to(const std::vector<Statement>& statements) {
  std::vector<const Statement*> pointers;
  pointers.reserve(statements.size());
  for (const Statement& st : statements) pointers.push_back(&st);
  return pointers;
}

}  // namespace

Result<Rows> DB::run_on(Connection& conn, const Statement& st) {
  const Statement* one[] = {&st};
  // execute_batch gives one outcome for each statement even when sending fails, so front() exists.
  return std::move(batch_on(conn, one).front());
}

std::vector<Result<Rows>> DB::batch_on(Connection& conn, std::span<const Statement* const> statements) {
  std::vector<Outcome> outcomes = conn.execute_batch(statements);
  std::vector<Result<Rows>> results;
  results.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // Logged before the move below, since write_log still reads the result.
    write_log(*statements[i], outcomes[i].millis, outcomes[i].result);
    results.push_back(std::move(outcomes[i].result));
  }
  return results;
}

Result<Rows> DB::run(const Statement& st) {
  auto lease = pool_.acquire();
  if (!lease) {
    Result<Rows> failed = std::unexpected(lease.error());
    // A statement that never got a connection is still logged and counted as failed, with 0 ms.
    write_log(st, 0, failed);
    return failed;
  }
  return run_on(**lease, st);
}

std::vector<Result<Rows>> DB::batch(const std::vector<Statement>& statements) {
  if (statements.empty()) return {};
  auto lease = pool_.acquire();
  if (!lease) {
    // One error per statement, so callers can match results to statements by index here too.
    std::vector<Result<Rows>> failed;
    for (const Statement& st : statements) {
      failed.push_back(std::unexpected(lease.error()));
      write_log(st, 0, failed.back());
    }
    return failed;
  }
  return batch_on(**lease, pointers_to(statements));
}

Result<Tx> DB::begin() { return begin_on(pool_.acquire()); }

Result<Tx> DB::begin_fresh() { return begin_on(pool_.acquire_fresh()); }

// Only decides and logs; the caller has to run the transaction again. A commit_unknown error gives
// false, because that transaction may already have taken effect and must not run twice.
bool DB::retry_transaction(const Error& error) {
  if (!error.is(ErrorKind::connection)) return false;
  log::info("Transaction on {} failed before its commit ({}); trying it once more on a new connection", server_,
            flatten(error.message()));
  return true;
}

Result<Tx> DB::begin_on(Result<Pool::Lease> lease) {
  if (!lease) {
    Result<Rows> failed = std::unexpected(lease.error());
    write_log(control(kBegin), 0, failed);
    return std::unexpected(lease.error());
  }
  // BEGIN does not count as a read, so the connection switches to the write timeout just before
  // it. That timeout then holds for the whole transaction, its SELECTs included.
  if (auto r = run_on(**lease, control(kBegin)); !r) return std::unexpected(r.error());
  return Tx(this, std::move(*lease));
}

// Sends no statement of its own: obtaining a lease is the whole check.
Status DB::ping() {
  auto lease = pool_.acquire();
  if (!lease) return std::unexpected(lease.error());
  return ok();
}

// ---- Tx ----

Tx::Tx(Tx&& other) noexcept : Session(other), db_(other.db_), lease_(std::move(other.lease_)) {}

Tx& Tx::operator=(Tx&& other) noexcept {
  // Without this test, self-assignment would roll back the transaction it is meant to keep.
  if (this != &other) {
    if (open()) (void)rollback();
    db_ = other.db_;
    lease_ = std::move(other.lease_);
  }
  return *this;
}

Tx::~Tx() {
  // A transaction dropped without a commit, say by an early return, is rolled back; a destructor
  // has nowhere to report a failure.
  if (open()) (void)rollback();
}

Result<Rows> Tx::run(const Statement& st) {
  if (!open()) return fail("transaction has already been committed or rolled back");
  return db_->run_on(*lease_, st);
}

std::vector<Result<Rows>> Tx::batch(const std::vector<Statement>& statements) {
  if (!open()) {
    return std::vector<Result<Rows>>(statements.size(), fail("transaction has already been committed or rolled back"));
  }
  return db_->batch_on(*lease_, pointers_to(statements));
}

// The lease goes whether or not the statement succeeds, so a transaction can be finished once
// only.
Status Tx::finish(const Statement& st) {
  if (!open()) return fail("transaction has already been committed or rolled back");
  auto r = db_->run_on(*lease_, st);
  lease_.release();  // a connection left inside a transaction is closed, not reused
  if (!r && st.sql == kCommit.text && r.error().is(ErrorKind::connection)) {
    // Sent, and no answer: the server may have committed before it went.
    return std::unexpected(Error(fmt::format("commit outcome unknown: {}", r.error().message()),
                                 ErrorKind::commit_unknown));
  }
  // A connection lost during ROLLBACK stays a plain error: the server discards uncommitted work
  // either way.
  if (!r) return std::unexpected(r.error());
  // PostgreSQL answers COMMIT in a failed transaction with success and the command tag ROLLBACK,
  // so only the tag shows that nothing was saved.
  if (st.sql == kCommit.text && r->command() == kRollback.text) {
    return fail("transaction rolled back: an earlier statement in it failed");
  }
  return ok();
}

Status Tx::commit() { return finish(control(kCommit)); }
Status Tx::rollback() { return finish(control(kRollback)); }

// ---- start-up ----

namespace {

// A value with a blank, a quote or a backslash goes in single quotes (with
// \' and \\ escaped): unquoted, its tail would be read as another setting,
// and libpq's complaint about that tail would show part of a password.
std::string conninfo_value(std::string_view v) {
  // An empty value needs quotes too: in "port= user=x" libpq would skip the blank and take
  // "user=x" as the port.
  if (!v.empty() && v.find_first_of(" \t\n\r\f\v'\\") == std::string_view::npos) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string connection_string(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password, std::string_view name, std::string_view ssl_mode) {
  std::string out = fmt::format("host={} port={} user={}", conninfo_value(host), conninfo_value(port),
                                conninfo_value(user));
  // Left out when empty, so libpq can look in its own sources, such as PGPASSWORD.
  if (!password.empty()) out += " password=" + conninfo_value(password);
  out += fmt::format(" dbname={} sslmode={}", conninfo_value(name), conninfo_value(ssl_mode));
  return out;
}

Result<std::shared_ptr<DB>> open(const std::string& conninfo, PoolLimits limits, std::string server) {
  auto db = std::make_shared<DB>(conninfo, limits, std::move(server));
  if (auto st = db->ping(); !st) return std::unexpected(st.error());
  return db;
}

std::chrono::seconds per_host_connect_timeout(std::chrono::seconds total, std::string_view hosts) {
  const auto count = 1 + std::ranges::count(hosts, ',');
  // Zero means no limit to libpq and must stay zero; the minimum below would turn it into 2 s. The
  // division rounds up: 10 s over three hosts gives (10 + 2) / 3 = 4 s each, so the sum may pass
  // the total a little.
  if (count <= 1 || total.count() == 0) return total;
  // libpq reads below 2 s as 2 s.
  return std::max(std::chrono::seconds(2), std::chrono::seconds((total.count() + count - 1) / count));
}

Result<std::shared_ptr<DB>> Initialize(std::string_view host, std::string_view port, std::string_view user,
                                       std::string_view password, std::string_view name, std::string_view ssl_mode,
                                       PoolLimits limits) {
  limits.connection.connect_timeout = per_host_connect_timeout(limits.connection.connect_timeout, host);
  auto db = open(connection_string(host, port, user, password, name, ssl_mode), limits);
  if (!db) {
    // The message is masked before it is wrapped, and the error keeps its kind so callers can
    // still tell a lost connection from other failures.
    return wrap("failed to connect to database", Error(redact(db.error().message(), password), db.error().kind()));
  }
  log::info("Database connection established");
  return db;
}

// Changes nothing in the database: it counts the tables in the public schema to show that a query
// gets through. A count of 0 passes.
Status AutoMigrate(DB& db) {
  log::info("Running database migrations...");
  auto rows = db.raw(kCountPublicTables);
  // Folds a failed query and an unreadable value into one result, so the check below covers both.
  Result<std::int64_t> count = rows ? rows->get<std::int64_t>(0, 0) : std::unexpected(rows.error());
  if (!count) return wrap("failed to verify database connection", count.error());
  log::info("Database verified - found {} tables", *count);
  return ok();
}

}  // namespace nd::database
