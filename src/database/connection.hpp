#pragma once
// One PostgreSQL connection. Statements go to the server in pipeline mode:
// a batch of independent statements costs one round trip, and a statement
// marked reusable is prepared on first use (in the same round trip) and
// then executed by name, so the server parses and plans each distinct text
// once per connection. Its prepared name begins with the statement's name.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/statement.hpp"

struct pg_conn;

namespace nd::database {

// Limits set on each connection as it opens.
struct ConnectionSettings {
  // statement_timeout for reads (SELECT outside a transaction) and for
  // everything else.
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds lock_timeout{5000};
  // Per host of a multi-host conninfo (libpq tries them in turn).
  std::chrono::seconds connect_timeout{5};
  // libpq's target_session_attrs ("read-write", "prefer-standby", ...):
  // which of several hosts to settle on. Empty leaves libpq's default (any).
  std::string target_session_attrs;
  // On a network that drops packets: how long sent data may go
  // unacknowledged before the connection fails, and when a silent
  // connection is probed (after keepalives_idle, every keepalives_interval;
  // failing after keepalives_count probes, or on Linux at tcp_user_timeout
  // when that is set). Zero takes the system's default. Not used over a
  // Unix socket.
  std::chrono::milliseconds tcp_user_timeout{10000};
  std::chrono::seconds keepalives_idle{5};
  std::chrono::seconds keepalives_interval{2};
  int keepalives_count = 3;
  // max_parallel_workers_per_gather for the session; none leaves the
  // database's own configuration alone.
  std::optional<int> parallel_workers_per_gather;
};

// What a statement returned and how long it took, counted from when its
// batch was sent.
struct Outcome {
  Result<Rows> result;
  double millis = 0;
};

class Connection {
 public:
  // Connects (and so proves the server answers). The error is libpq's own
  // message on one line; it names host, port, user and database at most.
  static Result<std::unique_ptr<Connection>> open(const std::string& conninfo, const ConnectionSettings& settings = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> execute(const Statement& statement);
  // Sends the statements together and reads their results in order. Each
  // runs on its own (one failing leaves the others be), unless they are
  // inside a transaction. When every statement is a read outside a
  // transaction, the thread's current cancellation (if any) cancels them.
  std::vector<Outcome> execute_batch(std::span<const Statement* const> statements);

  // Whether the connection can be handed out again: still connected, not in
  // a transaction, and nothing received since its last statement (a server
  // restart leaves a farewell message and end of file). The check does not
  // wait and costs no round trip.
  bool reusable();
  bool broken() const;
  // Why the connection must not be used again: the server turned read-only
  // (SQLSTATE 25006) or ended the session (57P01), or it was lost; empty
  // while none of these happened.
  const std::string& drop_reason() const { return drop_reason_; }
  // "host:port" of the server it settled on.
  std::string server_address() const;

 private:
  Connection(pg_conn* conn, const ConnectionSettings& settings);
  bool in_transaction() const;
  // The prepared name for the statement, or null when it runs unnamed.
  // `fresh` is set when it still has to be prepared.
  const std::string* prepared_name(const Statement& statement, bool& fresh);
  void forget_prepared(const std::string& sql);

  // Statements kept prepared on this connection, bounded so that texts
  // built with varying shapes cannot grow it without end.
  static constexpr std::size_t kMaxPrepared = 256;

  pg_conn* conn_;
  ConnectionSettings settings_;
  std::chrono::milliseconds statement_timeout_;  // the session's current value
  std::unordered_map<std::string, std::string> prepared_;  // sql -> name
  std::unordered_set<std::string> prepared_names_;
  bool cancel_in_flight_ = false;  // then never reused
  std::string drop_reason_;        // then never reused
  void note_failure(const std::string& sqlstate);
};

// The prepared name of a statement on a connection: its name and a short
// hash of its text, e.g. seller_by_name_1a2b3c4d.
std::string prepared_statement_name(std::string_view name, std::string_view sql);

// A statement that only reads: a SELECT without row locks.
bool is_read_only(std::string_view sql);

}  // namespace nd::database
