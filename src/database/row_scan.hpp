/*
 * Decodes the cells of a result into record members through the record's Schema. Column names are
 * looked up once per result and kept as a list of pointers by position, which decode_row then
 * walks for each row without comparing names again. The pointers lead into the schema that
 * M::schema() returns by reference, so that schema must outlive the list.
 */
#pragma once
// Reading result rows into records by column name; columns the record does
// not map are skipped.

#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "database/rows.hpp"
#include "database/schema.hpp"

namespace nd::database {

namespace detail {

template <class M>
Status decode_row(const Rows& rows, std::size_t r, M& out, const std::vector<const Column<M>*>& by_position) {
  for (std::size_t i = 0; i < by_position.size(); ++i) {
    const Column<M>* c = by_position[i];
    // Null marks a result column the schema does not know.
    if (!c) continue;
    if (auto st = c->decode(out, rows.cell(r, i)); !st) return wrap(fmt::format("failed to read {}", c->name), st.error());
  }
  return ok();
}

template <class M>
std::vector<const Column<M>*> columns_by_position(const Rows& rows) {
  const Schema<M>& s = M::schema();
  std::vector<const Column<M>*> out(rows.column_count());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = s.find_column(rows.column_name(i));
  return out;
}

template <class M>
Status decode_row(const Rows& rows, std::size_t r, M& out) {
  return decode_row(rows, r, out, columns_by_position<M>(rows));
}

}  // namespace detail

// Reads every row into a record.
template <class M>
Result<std::vector<M>> scan(const Rows& rows) {
  auto by_position = detail::columns_by_position<M>(rows);
  std::vector<M> out(rows.size());
  for (std::size_t r = 0; r < out.size(); ++r) {
    // The first cell that fails to decode ends the scan, and the records read so far are dropped.
    if (auto st = detail::decode_row(rows, r, out[r], by_position); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace nd::database
