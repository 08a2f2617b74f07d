#pragma once
// Typed reading of a parsed JSON value into our records. Failures are
// worded in one of two ways, fixed by who reads the message:
//   Wording::type_names (marketplace pages, our files, list columns)
//     json: cannot decode <kind> into field <path> of type <want>
//     json: cannot decode <kind> into a value of type <want>   (at the root)
//   Wording::field_first (the analysis services' replies)
//     <path>: expected <a want>, got <a kind>
// Keys match without regard to letter case (the last match wins), unknown
// keys are ignored, an absent key or null leaves the target alone, and a
// value of the wrong JSON type fails the whole document. The first failure
// sticks; later calls do nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace nd::json {

// "a.b" for nested members; the root has an empty path.
std::string join_path(std::string_view parent, std::string_view key);
// "a[3]" for array elements.
std::string index_path(std::string_view parent, std::size_t index);

class Decoder {
 public:
  using Value = boost::json::value;
  using Object = boost::json::object;
  enum class Wording { type_names, field_first };

  explicit Decoder(Wording wording = Wording::type_names) : wording_(wording) {}

  bool failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }
  // The outcome as a status: ok, or the first failure.
  Status status() const;

  // The member of obj named key, or null when there is none.
  static const Value* field(const Object& obj, std::string_view key);

  void boolean(const Value* v, bool& out, std::string_view path);
  void text(const Value* v, std::string& out, std::string_view path);
  // Integers must be integral JSON numbers (no fraction, no exponent) that
  // fit 64 signed bits.
  void integer(const Value* v, std::int64_t& out, std::string_view path);
  // Any JSON number; one too large for a double reads as an infinity.
  void number(const Value* v, double& out, std::string_view path);
  // Any JSON number a double holds; an infinity fails as "finite number".
  void finite_number(const Value* v, double& out, std::string_view path);

  // Runs members(object) when v is an object; null leaves the target alone.
  template <class F>
  void object(const Value* v, std::string_view path, F&& members) {
    if (failed() || v == nullptr || v->is_null()) return;
    if (!v->is_object()) return mismatch(*v, path, "object");
    members(v->get_object());
  }

  // Calls each(key, value) for every member of an object in document
  // order, null members skipped; null reads as an empty object.
  template <class F>
  void each_member(const Value* v, std::string_view path, F&& each) {
    object(v, path, [&](const Object& obj) {
      for (const auto& member : obj) {
        if (failed()) return;
        if (!member.value().is_null()) each(std::string_view(member.key()), member.value());
      }
    });
  }

  // Decodes an array element by element into out (replacing its content);
  // null leaves out alone. A null element is a zero element.
  template <class T, class F>
  void list(const Value* v, std::vector<T>& out, std::string_view path, F&& element) {
    if (failed() || v == nullptr || v->is_null()) return;
    if (!v->is_array()) return mismatch(*v, path, "array");
    out.clear();
    const auto& array = v->get_array();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size() && !failed(); ++i) {
      out.emplace_back();
      element(&array[i], out.back(), index_path(path, i));
    }
  }

  void texts(const Value* v, std::vector<std::string>& out, std::string_view path) {
    list(v, out, path, [this](const Value* e, std::string& s, const std::string& p) { text(e, s, p); });
  }
  void integers(const Value* v, std::vector<std::int64_t>& out, std::string_view path) {
    list(v, out, path, [this](const Value* e, std::int64_t& n, const std::string& p) { integer(e, n, p); });
  }

  // Records that v is not of the wanted type (the first failure only).
  void mismatch(const Value& v, std::string_view path, std::string_view want);

 private:
  void set_error(std::string message);
  void not_an_integer(const Value& v, std::string_view path);

  Wording wording_;
  std::optional<std::string> error_;
};

}  // namespace nd::json
