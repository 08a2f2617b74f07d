#pragma once
// A place where statements run: the pool (DB, each statement on whatever
// connection is free) or one open transaction (Tx, every statement on its
// connection). Handlers use the same calls on either.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/statement.hpp"

namespace nd::database {

template <class M>
class Query;

class Session {
 public:
  virtual ~Session() = default;

  // Runs one statement and writes it to the statement log.
  virtual Result<Rows> run(const Statement& statement) = 0;
  // Runs independent statements in one round trip on one connection; the
  // results come back in order, each logged like run's. One failing does
  // not stop the others (inside a transaction it aborts the transaction,
  // as it would one by one).
  virtual std::vector<Result<Rows>> batch(const std::vector<Statement>& statements) = 0;

  // A query over M's table (see Query).
  template <class M>
  Query<M> model();

  // Text with ? placeholders; each argument is sent as a bound parameter.
  // The code's statements are declared as Sql, with their name; plain text
  // runs as "unnamed".
  template <class... A>
  Result<Rows> raw(const Sql& sql, const A&... args);
  template <class... A>
  Result<Rows> raw(std::string_view sql, const A&... args);
  // Like raw, for statements without rows; the number of rows touched.
  template <class... A>
  Result<std::int64_t> exec(const Sql& sql, const A&... args);
  template <class... A>
  Result<std::int64_t> exec(std::string_view sql, const A&... args);

  // Inserts the record (statement insert_TABLE). Zero-valued columns with a default are left to the
  // default; the generated ID and those defaults are read back into `row`;
  // zero CreatedAt/UpdatedAt are set to now. A value that cannot be encoded
  // fails the insert before anything is sent.
  template <class M>
  Status insert(M& row);
  // Writes every column of the row by primary key and sets UpdatedAt
  // (statement save_TABLE).
  // Fails with ErrorKind::not_found when no row has that key (it never
  // inserts one).
  template <class M>
  Status save(M& row);

 protected:
  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;
};

// The current time as stored (PostgreSQL keeps microseconds).
Timestamp db_now();

}  // namespace nd::database
