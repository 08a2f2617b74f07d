#pragma once
// Assembles the statements of the query builder from their clauses. Each
// clause keeps its own text with ? placeholders and its own arguments; the
// placeholders are numbered $1..$n in the order the clauses appear in the
// final statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "database/statement.hpp"
#include "database/value.hpp"

namespace nd::database {

struct Fragment {
  std::string sql;  // with ? placeholders
  std::vector<Param> params;
};

struct Clauses {
  std::vector<Fragment> joins;
  std::vector<Fragment> wheres;
  std::optional<Fragment> select;  // replaces the record's column list
  std::vector<std::string> order;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  bool for_update = false;
  bool plan_per_call = false;  // never prepared: planned with its values each run
  StatementName name = kUnnamed;
  // The first failure of any step; it sticks, and no SQL runs afterwards.
  std::optional<Error> error;

  // Adds a clause after checking that its placeholders match its arguments.
  void add(std::vector<Fragment>& to, std::string_view sql, std::vector<Result<Param>> args);
  void set_error(Error e) {
    if (!error) error = std::move(e);
  }
};

// Builds a statement from text with ? placeholders and its arguments.
Result<Statement> make_statement(std::string_view sql, std::vector<Result<Param>> args);
Result<Statement> make_statement(const Sql& sql, std::vector<Result<Param>> args);

// Each statement built from clauses carries their name.
// SELECT <columns> FROM "table" <joins> WHERE ... ORDER BY ... LIMIT OFFSET [FOR UPDATE]
Statement build_select(std::string_view table, std::string_view columns, const Clauses& c);
// SELECT count(*) FROM "table" <joins> WHERE ...
Statement build_count(std::string_view table, const Clauses& c);
// INSERT INTO "table" (columns) VALUES (...) RETURNING returning
Statement build_insert(std::string_view table, const std::vector<std::pair<std::string_view, Param>>& values,
                       const std::vector<std::string_view>& returning);
// UPDATE "table" SET column = ... WHERE ...; refuses to run without a condition.
Result<Statement> build_update(std::string_view table, const std::vector<std::pair<std::string_view, Param>>& values,
                               const Clauses& c);
// DELETE FROM "table" WHERE ...; refuses to run without a condition.
Result<Statement> build_delete(std::string_view table, const Clauses& c);

}  // namespace nd::database
