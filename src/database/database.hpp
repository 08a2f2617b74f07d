#pragma once
// The database handle and start-up.
//
//   auto db = Initialize(host, port, user, password, name, ssl_mode);  // Result<std::shared_ptr<DB>>
//   AutoMigrate(**db);                                                 // verifies the database answers
//
// Queries (see query_builder.hpp for the builder):
//   db->model<Listing>().where("seller_id = ?", id).order("created_at desc").limit(10).preload("Record").find();
//   db->model<Record>().where("discogs_id = ?", key).first();     // ErrorKind::not_found when none
//   db->model<Listing>().where("evaluated = ?", false).count();
//   db->model<Listing>().where("id = ?", id).updates({{"evaluated", true}, {"kept", kept}});
//   db->insert(listing); db->save(record);
//   db->raw("SELECT ...", args...);                                // Result<Rows>
//   db->batch({count_stmt, page_stmt});      // one round trip; std::vector<Result<Rows>>
//
// Transactions: every statement inside runs on one connection; commit on
// success, rollback on an error or an exception (which is rethrown):
//   db->transaction([&](Tx& tx) -> Status {
//     auto row = tx.model<RecordOfTheDay>().where("id = ?", id).for_update().first();
//     ...
//     return tx.save(*row);
//   });
//
// Inside a transaction run everything through the Tx: a statement on the DB
// would take a second connection and does not see the transaction's work.
// The DB must outlive every Tx taken from it.
//
// Every statement is written to standard output with the server that ran
// it (server=primary, or a read replica's name), its arguments, time and
// row count (failures with their error). A database unique-key refusal
// carries ErrorKind::unique_violation.
//
// Limits (PoolLimits): waiting for a connection fails after acquire_timeout
// (ErrorKind::timeout); statements run under statement_timeout and
// lock_timeout; a read outside a transaction is cancelled on the server when
// the thread's current Cancellation fires (writes always finish).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/pool.hpp"
#include "database/query_builder.hpp"
#include "database/relation_loading.hpp"
#include "database/rows.hpp"
#include "database/session.hpp"
#include "database/session_methods.hpp"

namespace nd::database {

class Tx;

// The handle over the connection pool; share it (std::shared_ptr) between
// threads freely. Each statement takes a connection for its own duration.
class DB final : public Session {
 public:
  // `server` names the database server in the statement log.
  DB(std::string conninfo, PoolLimits limits, std::string server = "primary");

  Result<Rows> run(const Statement& statement) override;
  std::vector<Result<Rows>> batch(const std::vector<Statement>& statements) override;

  // Takes a connection and starts a transaction on it.
  Result<Tx> begin();
  // The same on a new connection, never an idle one.
  Result<Tx> begin_fresh();

  // Runs fn(Tx&) -> Status inside a transaction: commits when it succeeds,
  // rolls back when it returns an error (returned as is) or throws (the
  // exception goes on). A failed commit is returned unwrapped.
  //
  // Failover: when the connection is lost or its server turns out to be
  // read-only (a demoted primary) before the commit was sent, nothing was
  // written, so the whole transaction runs once more on a new connection:
  // fn must start over when called again. A commit whose answer was lost
  // may or may not have happened; it fails with ErrorKind::commit_unknown
  // and is not tried again.
  template <class F>
  Status transaction(F&& fn);

  // Opens one connection now, proving that the server answers.
  Status ping();

  // Also hands every statement-log line to `listener` (for tests). Safe to
  // call at any time.
  void set_statement_listener(std::function<void(std::string_view)> listener);

  const Pool& pool() const { return pool_; }
  const std::string& server() const { return server_; }

 private:
  friend class Tx;
  Result<Tx> begin_on(Result<Pool::Lease> lease);
  // Whether a transaction that failed with `error` before its commit is
  // run again (and logs that it is).
  bool retry_transaction(const Error& error);
  Result<Rows> run_on(Connection& conn, const Statement& statement);
  std::vector<Result<Rows>> batch_on(Connection& conn, std::span<const Statement* const> statements);
  void write_log(const Statement& statement, double millis, const Result<Rows>& result);

  Pool pool_;
  const std::string server_;
  std::mutex listener_mutex_;
  std::shared_ptr<const std::function<void(std::string_view)>> listener_;
};

// One open transaction, bound to one connection. Not for sharing between
// threads. Destroying it while open rolls it back.
class Tx final : public Session {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&& other) noexcept;
  ~Tx() override;

  Result<Rows> run(const Statement& statement) override;
  std::vector<Result<Rows>> batch(const std::vector<Statement>& statements) override;
  // Ends the transaction; its connection goes back to the pool either way.
  // A commit that the server turned into a rollback (an earlier statement
  // had failed) is reported as an error.
  Status commit();
  Status rollback();
  bool open() const { return static_cast<bool>(lease_); }

 private:
  friend class DB;
  Tx(DB* db, Pool::Lease lease) : db_(db), lease_(std::move(lease)) {}
  Status finish(const Statement& statement);

  DB* db_ = nullptr;
  Pool::Lease lease_;
};

template <class F>
Status DB::transaction(F&& fn) {
  for (int attempt = 0;; ++attempt) {
    auto tx = attempt == 0 ? begin() : begin_fresh();
    if (!tx) {
      if (attempt == 0 && retry_transaction(tx.error())) continue;
      return std::unexpected(tx.error());
    }
    try {
      Status st = std::forward<F>(fn)(*tx);
      if (!st) {
        (void)tx->rollback();
        if (attempt == 0 && retry_transaction(st.error())) continue;
        return st;
      }
    } catch (...) {
      (void)tx->rollback();
      throw;
    }
    return tx->commit();
  }
}

// "host=%s port=%s user=%s password=%s dbname=%s sslmode=%s", without the
// password element when the password is empty. Plain values go in verbatim;
// one with a blank, a quote or a backslash (or an empty one) is single-quoted.
std::string connection_string(std::string_view host, std::string_view port, std::string_view user,
                              std::string_view password, std::string_view name, std::string_view ssl_mode);

// libpq applies connect_timeout to each host of a list ("h1,h2,h3") in
// turn: the per-host time that keeps all of them within about `total`
// (at least 2 s each, libpq's floor; zero stays "no limit").
std::chrono::seconds per_host_connect_timeout(std::chrono::seconds total, std::string_view hosts);

// A handle over a pool with the given bounds; connects once (the ping).
Result<std::shared_ptr<DB>> open(const std::string& conninfo, PoolLimits limits, std::string server = "primary");

// Opens the pool (at most 10 idle long term, 100 open connections; the
// waits and time-outs from `limits`, the connect time-out spread over the
// hosts) and pings the server. Fails with
// "failed to connect to database: <cause>"; the cause never holds the
// password.
Result<std::shared_ptr<DB>> Initialize(std::string_view host, std::string_view port, std::string_view user,
                                       std::string_view password, std::string_view name, std::string_view ssl_mode,
                                       PoolLimits limits = {});

// Runs the start-up verification query and logs the number of tables;
// fails with "failed to verify database connection: <cause>".
Status AutoMigrate(DB& db);

}  // namespace nd::database
