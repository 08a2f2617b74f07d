/*
 * Wraps a libpq result so that its rows, column names and command tag can be read after the
 * statement is done. Copies of a Rows share one result, which PQclear frees with the last copy.
 * The names, tags and cell texts handed out are views into that result, so they must not outlive
 * it.
 */
#include "database/rows.hpp"

#include <charconv>
#include <cstring>

#include <libpq-fe.h>

namespace nd::database {

Rows::Rows(pg_result* result) : result_(result, PQclear) {}

std::size_t Rows::size() const { return result_ ? static_cast<std::size_t>(PQntuples(result_.get())) : 0; }

std::size_t Rows::column_count() const { return result_ ? static_cast<std::size_t>(PQnfields(result_.get())) : 0; }

std::string_view Rows::column_name(std::size_t col) const {
  return PQfname(result_.get(), static_cast<int>(col));
}

// The comparison is exact, case included; of two columns with the same name the first is found.
std::optional<std::size_t> Rows::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < column_count(); ++i) {
    if (column_name(i) == name) return i;
  }
  return std::nullopt;
}

std::int64_t Rows::affected() const {
  if (!result_) return 0;
  const char* n = PQcmdTuples(result_.get());
  std::int64_t count = 0;
  // libpq gives an empty string for commands that carry no count; the number of rows returned is
  // used then.
  if (n && *n) {
    std::from_chars(n, n + std::strlen(n), count);
    return count;
  }
  return static_cast<std::int64_t>(size());
}

std::string_view Rows::command() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

// Does not check the range: row and col must lie within size() and column_count(), as get makes
// sure first.
Cell Rows::cell(std::size_t row, std::size_t col) const {
  int r = static_cast<int>(row), c = static_cast<int>(col);
  PGresult* res = result_.get();
  if (PQgetisnull(res, r, c)) return Cell{true, {}, PQftype(res, c)};
  return Cell{false, std::string_view(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))),
              PQftype(res, c)};
}

std::string_view Rows::text(std::size_t row, std::size_t col) const {
  int r = static_cast<int>(row), c = static_cast<int>(col);
  PGresult* res = result_.get();
  // libpq gives a NULL cell as empty text.
  return {PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))};
}

}  // namespace nd::database
