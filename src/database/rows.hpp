#pragma once
// The rows a statement returned, in text form. Cheap to copy (the result is
// shared) and independent of the connection it came from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "database/value.hpp"

struct pg_result;

namespace nd::database {

class Rows {
 public:
  Rows() = default;
  // Takes ownership of the result.
  explicit Rows(pg_result* result);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t column_count() const;
  std::string_view column_name(std::size_t col) const;
  std::optional<std::size_t> column_index(std::string_view name) const;
  // Rows touched by INSERT, UPDATE or DELETE; the row count for a query.
  std::int64_t affected() const;
  // The command tag the server answered with ("SELECT 3", "ROLLBACK").
  std::string_view command() const;

  Cell cell(std::size_t row, std::size_t col) const;
  // Just the cell's text, empty for NULL: for reading many cells whose
  // NULL and empty text mean the same.
  std::string_view text(std::size_t row, std::size_t col) const;

  template <class T>
  Result<T> get(std::size_t row, std::size_t col) const {
    if (row >= size() || col >= column_count()) return fail("no such row or column in the result");
    T value{};
    if (auto st = FieldCodec<T>::decode(cell(row, col), value); !st) return std::unexpected(st.error());
    return value;
  }

  template <class T>
  Result<T> get(std::size_t row, std::string_view column) const {
    auto col = column_index(column);
    if (!col) return failf("no column \"{}\" in the result", column);
    return get<T>(row, *col);
  }

 private:
  std::shared_ptr<pg_result> result_;
};

}  // namespace nd::database
