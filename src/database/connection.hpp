#pragma once
// One PostgreSQL connection. It runs statements one at a time; statements
// marked reusable are prepared on first use and then executed by name, so
// the server parses and plans each distinct text once per connection.
// Everything the server is sent goes through execute(), which is the one
// place to change for pipelining independent statements.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/statement.hpp"

struct pg_conn;

namespace nd::database {

class Connection {
 public:
  // Connects (and so proves the server answers). The error is libpq's own
  // message on one line; it names host, port, user and database at most.
  static Result<std::unique_ptr<Connection>> open(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<Rows> execute(const Statement& statement);

  // Whether the connection can be handed out again: still connected, not in
  // a transaction, and nothing received since its last statement (a server
  // restart leaves a farewell message and end of file). The check does not
  // wait and costs no round trip.
  bool reusable();
  bool broken() const;

 private:
  explicit Connection(pg_conn* conn) : conn_(conn) {}
  Result<Rows> execute_prepared(const Statement& statement, const char* const* values);

  // Statements kept prepared on this connection, bounded so that texts
  // built with varying shapes cannot grow it without end.
  static constexpr std::size_t kMaxPrepared = 256;

  pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // sql -> name
  std::size_t next_name_ = 0;
};

}  // namespace nd::database
