#pragma once
// Values crossing the database boundary. Every argument of a statement is
// sent as a bound parameter in PostgreSQL's text form (never spliced into the
// SQL), and every result cell arrives in text form; FieldCodec<T> converts
// between the two for each field type a record may hold.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/timestamp.hpp"

namespace nd::database {

// Contents of a bytea column.
using Bytes = std::vector<std::uint8_t>;

// A column value as the database delivered it, for types that decode
// themselves from whatever kind arrives (the list column types).
// std::monostate stands for NULL.
using ColumnValue = std::variant<std::monostate, std::string, Bytes, std::int64_t, double, bool, Timestamp>;

// One bound parameter. No text means SQL NULL. `quoted` only decides how the
// statement log shows the value ('text' or bare 42).
struct Param {
  std::optional<std::string> text;
  bool quoted = true;
};

// One cell of a result row, as received.
struct Cell {
  bool null = true;
  std::string_view text;
  unsigned type_oid = 0;
};

// Converts one field type. Specialisations provide:
//   static Result<Param> encode(const T&);
//   static Status decode(const Cell&, T&);
//   static bool is_zero(const T&);
// A NULL cell decodes to the zero value for non-optional types.
template <class T>
struct FieldCodec;

// The kind a cell delivers to a self-decoding type: bytea as bytes, NULL as
// monostate, everything else as its text.
ColumnValue column_value(const Cell& cell);

// Text forms shared by the codecs and the argument conversion.
Param text_param(std::string_view s);
Param integer_param(std::int64_t v);
Param unsigned_param(std::uint64_t v);
Param real_param(double v);
Param bool_param(bool v);
Param timestamp_param(const Timestamp& t);
Param bytes_param(const Bytes& b);
// PostgreSQL array literal, for "column = ANY(?)".
Param array_param(const std::vector<std::int64_t>& items);
Param array_param(const std::vector<std::uint64_t>& items);
Param array_param(const std::vector<std::string>& items);

// Parses the timestamptz, timestamp and date output of the server (ISO
// DateStyle): "2024-07-01 09:30:15.5+02", "2024-07-01 09:30:15", "2024-07-01".
// A date or a time without zone is taken as UTC.
Result<Timestamp> parse_timestamp(std::string_view text);

template <>
struct FieldCodec<std::string> {
  static Result<Param> encode(const std::string& v) { return text_param(v); }
  static Status decode(const Cell& c, std::string& out);
  static bool is_zero(const std::string& v) { return v.empty(); }
};

template <>
struct FieldCodec<std::int64_t> {
  static Result<Param> encode(std::int64_t v) { return integer_param(v); }
  static Status decode(const Cell& c, std::int64_t& out);
  static bool is_zero(std::int64_t v) { return v == 0; }
};

template <>
struct FieldCodec<std::uint64_t> {
  static Result<Param> encode(std::uint64_t v) { return unsigned_param(v); }
  static Status decode(const Cell& c, std::uint64_t& out);
  static bool is_zero(std::uint64_t v) { return v == 0; }
};

template <>
struct FieldCodec<double> {
  static Result<Param> encode(double v) { return real_param(v); }
  static Status decode(const Cell& c, double& out);
  static bool is_zero(double v) { return v == 0; }
};

template <>
struct FieldCodec<bool> {
  static Result<Param> encode(bool v) { return bool_param(v); }
  static Status decode(const Cell& c, bool& out);
  static bool is_zero(bool v) { return !v; }
};

template <>
struct FieldCodec<Timestamp> {
  static Result<Param> encode(const Timestamp& v) { return timestamp_param(v); }
  static Status decode(const Cell& c, Timestamp& out);
  static bool is_zero(const Timestamp& v) { return v.is_zero(); }
};

template <>
struct FieldCodec<Bytes> {
  static Result<Param> encode(const Bytes& v) { return bytes_param(v); }
  static Status decode(const Cell& c, Bytes& out);
  static bool is_zero(const Bytes& v) { return v.empty(); }
};

template <class T>
struct FieldCodec<std::optional<T>> {
  static Result<Param> encode(const std::optional<T>& v) {
    if (!v) return Param{};
    return FieldCodec<T>::encode(*v);
  }
  static Status decode(const Cell& c, std::optional<T>& out) {
    if (c.null) {
      out.reset();
      return ok();
    }
    T value{};
    if (auto st = FieldCodec<T>::decode(c, value); !st) return st;
    out = std::move(value);
    return ok();
  }
  static bool is_zero(const std::optional<T>& v) { return !v.has_value(); }
};

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// Turns a statement argument into a bound parameter: texts, integers, reals,
// bools, Timestamp, nullptr/std::nullopt (NULL), optionals, vectors of
// integers or texts (an array, for "= ANY(?)"), and any type with a
// FieldCodec (the list column types).
template <class T>
Result<Param> to_param(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return Param{};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return text_param(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_param(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return integer_param(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return unsigned_param(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return real_param(static_cast<double>(v));
  } else if constexpr (detail::is_vector<T>::value && !std::is_same_v<T, Bytes>) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, std::string>) {
      return array_param(v);
    } else if constexpr (std::is_integral_v<E> && std::is_signed_v<E>) {
      return array_param(std::vector<std::int64_t>(v.begin(), v.end()));
    } else {
      static_assert(std::is_integral_v<E>, "only arrays of integers or texts can be bound");
      return array_param(std::vector<std::uint64_t>(v.begin(), v.end()));
    }
  } else {
    return FieldCodec<T>::encode(v);
  }
}

// A statement argument converted on the spot; used where values come in a
// list, as in the column map of an update.
class Arg {
 public:
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Arg>)
  Arg(const T& v) : param_(to_param(v)) {}  // NOLINT: implicit by design
  const Result<Param>& param() const { return param_; }

 private:
  Result<Param> param_;
};

}  // namespace nd::database
