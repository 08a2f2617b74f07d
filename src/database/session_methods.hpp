/*
 * Carries a call from C++ values to a statement handed to run(). raw binds its arguments through
 * make_statement, and exec is raw reduced to the affected count. insert and save walk the record's
 * schema, encode its columns, and leave the SQL text to build_insert and build_update. Both set
 * time fields in the caller's record before running, so those values remain even if the statement
 * fails.
 */
#pragma once
// The member templates of Session: raw statements and writing one record.
// Included by database.hpp, so every caller of a Session sees them.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/timestamp.hpp"
#include "database/query_builder.hpp"
#include "database/row_scan.hpp"
#include "database/schema.hpp"
#include "database/session.hpp"
#include "database/sql_builder.hpp"

namespace nd::database {

template <class... A>
Result<Rows> Session::raw(const Sql& sql, const A&... args) {
  // A failed argument conversion travels inside the list and comes back as make_statement's error,
  // so run() is not reached.
  auto st = make_statement(sql, {to_param(args)...});
  if (!st) return std::unexpected(st.error());
  return run(*st);
}

template <class... A>
Result<Rows> Session::raw(std::string_view sql, const A&... args) {
  return raw(Sql{sql, kUnnamed}, args...);
}

template <class... A>
Result<std::int64_t> Session::exec(const Sql& sql, const A&... args) {
  auto rows = raw(sql, args...);
  if (!rows) return std::unexpected(rows.error());
  return rows->affected();
}

template <class... A>
Result<std::int64_t> Session::exec(std::string_view sql, const A&... args) {
  return exec(Sql{sql, kUnnamed}, args...);
}

template <class M>
Status Session::insert(M& row) {
  const Schema<M>& s = M::schema();
  const Timestamp now = db_now();
  std::vector<std::pair<std::string_view, Param>> values;
  std::vector<std::string_view> returning;
  for (const Column<M>& c : s.columns) {
    // has() is true when either flag is set. Filling times first matters: a time column that also
    // has a default is no longer zero at the next test, so it is sent instead of left to the
    // database.
    if (c.set_time && c.has(kCreatedAt | kUpdatedAt) && c.is_zero(row)) c.set_time(row, now);
    if (c.has(kPrimaryKey | kHasDefault) && c.is_zero(row)) {
      returning.push_back(c.name);
      continue;
    }
    auto p = c.encode(row);
    if (!p) return wrap(fmt::format("failed to encode {}", c.name), p.error());
    values.emplace_back(c.name, std::move(*p));
  }
  Statement st = build_insert(s.table, values, returning);
  st.name = fmt::format("insert_{}", s.table);
  auto rows = run(st);
  if (!rows) return std::unexpected(rows.error());
  if (returning.empty() || rows->empty()) return ok();
  // The single inserted row holds just the returning columns, which are decoded into the caller's
  // record.
  return detail::decode_row(*rows, 0, row);
}

template <class M>
Status Session::save(M& row) {
  const Schema<M>& s = M::schema();
  const Timestamp now = db_now();
  std::vector<std::pair<std::string_view, Param>> values;
  Clauses by_key;
  for (const Column<M>& c : s.columns) {
    if (c.has(kPrimaryKey)) {
      by_key.add(by_key.wheres, s.qualified(c.name) + " = ?", {c.encode(row)});
      continue;
    }
    // Unlike insert, this overwrites a time that is already set; a creation time is written back
    // as the record holds it.
    if (c.set_time && c.has(kUpdatedAt)) c.set_time(row, now);
    auto p = c.encode(row);
    if (!p) return wrap(fmt::format("failed to encode {}", c.name), p.error());
    values.emplace_back(c.name, std::move(*p));
  }
  auto st = build_update(s.table, values, by_key);
  if (!st) return std::unexpected(st.error());
  st->name = fmt::format("save_{}", s.table);
  auto rows = run(*st);
  if (!rows) return std::unexpected(rows.error());
  // PostgreSQL counts matched rows even if no value changed, so zero means that the key matched
  // nothing.
  if (rows->affected() == 0) return std::unexpected(kRecordNotFound);
  return ok();
}

}  // namespace nd::database
