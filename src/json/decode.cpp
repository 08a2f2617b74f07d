/*
 * Turns parsed JSON values into plain C++ values, keeping at most one error message per decoder.
 * The typed readers return early once an error is held or when the value is absent or null, so a
 * caller can chain reads without checks and ask for the status at the end. A value that does not
 * fit leaves its target unchanged and goes through the mismatch helpers, which pick the sentence
 * by the decoder's wording.
 */
#include "json/decode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/reader.hpp"

namespace nd::json {

// A top-level key gets no leading dot: "" and "a" give "a", then "a" and "b" give "a.b".
std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string index_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

Status Decoder::status() const {
  if (error_) return fail(*error_);
  return ok();
}

const Decoder::Value* Decoder::field(const Object& obj, std::string_view key) { return find_field(obj, key); }

namespace {

// "a string", "an object": the field_first wording of a kind or a wanted type.
std::string_view with_article(std::string_view name) {
  if (name == "null") return "null";
  if (name == "bool") return "a boolean";
  if (name == "number") return "a number";
  if (name == "string") return "a string";
  if (name == "array") return "an array";
  if (name == "object") return "an object";
  if (name == "integer") return "an integer";
  return name;
}

}  // namespace

void Decoder::set_error(std::string message) {
  if (!failed()) error_ = std::move(message);
}

void Decoder::mismatch(const Value& v, std::string_view path, std::string_view want) {
  // Skips formatting a message that set_error would drop anyway.
  if (failed()) return;
  if (wording_ == Wording::field_first) {
    set_error(fmt::format("{}: expected {}, got {}", path, with_article(want), with_article(kind_name(v))));
  } else if (path.empty()) {
    set_error(fmt::format("json: cannot decode {} into a value of type {}", kind_name(v), want));
  } else {
    set_error(fmt::format("json: cannot decode {} into field {} of type {}", kind_name(v), path, want));
  }
}

// A number written with a fraction or an exponent (12.0, 1e2), or one too
// large for 64 bits, is not an integer here.
void Decoder::not_an_integer(const Value& v, std::string_view path) {
  if (wording_ == Wording::type_names || !v.is_number()) return mismatch(v, path, "integer");
  // integer() has already taken unsigned values that fit, so one seen here is at least
  // 9223372036854775808.
  if (v.is_uint64()) return set_error(fmt::format("{}: {} is outside the 64-bit integer range", path, v.get_uint64()));
  set_error(fmt::format("{}: expected an integer, got a number with a fraction or exponent", path));
}

void Decoder::boolean(const Value* v, bool& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (!v->is_bool()) return mismatch(*v, path, "bool");
  out = v->get_bool();
}

void Decoder::text(const Value* v, std::string& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (!v->is_string()) return mismatch(*v, path, "string");
  out.assign(v->get_string().data(), v->get_string().size());
}

void Decoder::integer(const Value* v, std::int64_t& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (v->is_int64()) {
    out = v->get_int64();
    return;
  }
  // The unsigned kind can also hold a small number, such as 5 stored from an unsigned variable.
  // Comparing as unsigned before the cast keeps a larger value from turning negative.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return;
  }
  not_an_integer(*v, path);
}

void Decoder::number(const Value* v, double& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    mismatch(*v, path, "number");
  }
}

void Decoder::finite_number(const Value* v, double& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  // Only the double kind can hold an infinity, as 1e999 does once parsed. Checking before number()
  // runs keeps it out of the target.
  if (v->is_double() && !std::isfinite(v->get_double())) {
    if (wording_ == Wording::type_names) return mismatch(*v, path, "finite number");
    return set_error(fmt::format("{}: number outside the range of a double", path));
  }
  number(v, out, path);
}

}  // namespace nd::json
