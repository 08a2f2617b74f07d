#pragma once
// The list column types: a list stored in one jsonb column as a JSON array.
// A list may be absent (no list at all, written as null in replies) or
// present with zero or more elements; both an absent and an empty list are
// stored as []. Reading NULL gives a present, empty list; reading the JSON
// literal null gives an absent one.

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/value.hpp"

namespace nd::models {

class StringSlice : public std::optional<std::vector<std::string>> {
 public:
  using optional::optional;
  using optional::operator=;

  // The column value: "[]" when absent or empty, else the JSON array.
  Result<std::string> Value() const;
  // Replaces the list from what the database delivered: NULL, text or
  // bytes holding a JSON array (or null). Any other kind fails with
  // "cannot scan into StringSlice" and leaves the list as it was, as does
  // text that is not a JSON array of strings.
  Status Scan(const database::ColumnValue& value);
};

class FloatSlice : public std::optional<std::vector<double>> {
 public:
  using optional::optional;
  using optional::operator=;

  // As StringSlice; a NaN or an infinity cannot be encoded and fails.
  Result<std::string> Value() const;
  // As StringSlice, with "cannot scan into FloatSlice".
  Status Scan(const database::ColumnValue& value);
};

}  // namespace nd::models

namespace nd::database {

template <>
struct FieldCodec<models::StringSlice> {
  static Result<Param> encode(const models::StringSlice& v);
  static Status decode(const Cell& c, models::StringSlice& out) { return out.Scan(column_value(c)); }
  static bool is_zero(const models::StringSlice& v) { return !v || v->empty(); }
};

template <>
struct FieldCodec<models::FloatSlice> {
  static Result<Param> encode(const models::FloatSlice& v);
  static Status decode(const Cell& c, models::FloatSlice& out) { return out.Scan(column_value(c)); }
  static bool is_zero(const models::FloatSlice& v) { return !v || v->empty(); }
};

}  // namespace nd::database
