#pragma once
// Decoding JSON into our records with the rules the marketplace pages and
// our own files are read by: keys match without regard to letter case (the
// last match wins), unknown keys are ignored, an absent key or null leaves
// the zero value, and a value of the wrong JSON type fails the whole
// document. The first failure sticks; later calls do nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nd::scraper {

class JsonDecoder {
 public:
  using Value = boost::json::value;
  using Object = boost::json::object;

  bool failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }

  // The member of obj named key, or null when there is none.
  static const Value* field(const Object& obj, std::string_view key);

  void text(const Value* v, std::string& out, std::string_view path);
  // Integers must be integral JSON numbers that fit 64 signed bits.
  void integer(const Value* v, std::int64_t& out, std::string_view path);
  void number(const Value* v, double& out, std::string_view path);

  // Runs members(object) when v is an object; null leaves the target alone.
  template <class F>
  void object(const Value* v, std::string_view path, F&& members) {
    if (failed() || v == nullptr || v->is_null()) return;
    if (!v->is_object()) return mismatch(*v, path, "object");
    members(v->get_object());
  }

  // Decodes an array element by element into out (replacing its content);
  // null leaves out empty. A null element is a zero element.
  template <class T, class F>
  void list(const Value* v, std::vector<T>& out, std::string_view path, F&& element) {
    if (failed() || v == nullptr || v->is_null()) return;
    if (!v->is_array()) return mismatch(*v, path, "array");
    out.clear();
    const auto& array = v->get_array();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size() && !failed(); ++i) {
      out.emplace_back();
      element(&array[i], out.back(), std::string(path) + "[" + std::to_string(i) + "]");
    }
  }

  void texts(const Value* v, std::vector<std::string>& out, std::string_view path) {
    list(v, out, path, [this](const Value* e, std::string& s, const std::string& p) { text(e, s, p); });
  }
  void integers(const Value* v, std::vector<std::int64_t>& out, std::string_view path) {
    list(v, out, path, [this](const Value* e, std::int64_t& n, const std::string& p) { integer(e, n, p); });
  }

  void mismatch(const Value& v, std::string_view path, std::string_view want);

 private:
  std::optional<std::string> error_;
};

// "a.b" for nested members; the root has an empty path.
std::string join_path(std::string_view parent, std::string_view key);

}  // namespace nd::scraper
