#include "json/decode.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/reader.hpp"

namespace nd::json {

std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string index_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

Status Decoder::status() const {
  if (error_) return nd::fail(*error_);
  return ok();
}

const Decoder::Value* Decoder::field(const Object& obj, std::string_view key) { return find_field(obj, key); }

void Decoder::mismatch(const Value& v, std::string_view path, std::string_view want) {
  if (failed()) return;
  if (path.empty()) {
    error_ = fmt::format("json: cannot decode {} into a value of type {}", kind_name(v), want);
  } else {
    error_ = fmt::format("json: cannot decode {} into field {} of type {}", kind_name(v), path, want);
  }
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
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get_uint64());
    return;
  }
  // A number written with a fraction or an exponent (12.0, 1e2), or one
  // too large for 64 bits, is not an integer here.
  mismatch(*v, path, "integer");
}

void Decoder::number(const Value* v, double& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (v->is_double()) {
    out = v->get_double();
  } else if (v->is_int64()) {
    out = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    out = static_cast<double>(v->get_uint64());
  } else {
    mismatch(*v, path, "number");
  }
}

void Decoder::finite_number(const Value* v, double& out, std::string_view path) {
  if (failed() || v == nullptr || v->is_null()) return;
  if (v->is_double() && !std::isfinite(v->get_double())) return mismatch(*v, path, "finite number");
  number(v, out, path);
}

}  // namespace nd::json
