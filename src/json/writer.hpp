#pragma once
// The JSON writer behind everything the server sends: compact (or indented
// for files), keys in the order the caller writes them, <, > and & escaped,
// invalid UTF-8 replaced by U+FFFD, numbers in their shortest form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nd::json {

// Appends s as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view s);
// Shortest text that reads back to v: plain decimals for 1e-6 <= |v| < 1e21,
// exponent form outside (1e+21, 1e-7). v must be finite.
std::string number_text(double v);

class Writer {
 public:
  // indent 0 writes compact JSON; otherwise that many spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& number(double v);  // NaN or an infinity records an error
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // A value that is already encoded JSON.
  Writer& raw(std::string_view encoded);

  // Convenience for the common shapes; optional values write null when empty.
  Writer& value(std::string_view s) { return string(s); }
  Writer& value(const char* s) { return string(s); }
  Writer& value(const std::string& s) { return string(s); }
  Writer& value(double v) { return number(v); }
  Writer& value(bool v) { return boolean(v); }
  Writer& value(int v) { return integer(v); }
  Writer& value(long v) { return integer(v); }
  Writer& value(long long v) { return integer(v); }
  Writer& value(unsigned v) { return uinteger(v); }
  Writer& value(unsigned long v) { return uinteger(v); }
  Writer& value(unsigned long long v) { return uinteger(v); }
  template <class T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  template <class T>
  Writer& value(const std::vector<T>& list) {
    begin_array();
    for (const auto& item : list) value(item);
    return end_array();
  }
  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // Set when a value could not be encoded (a NaN or an infinity).
  const std::optional<std::string>& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline();

  struct Level {
    bool object;
    bool empty = true;
  };
  int indent_;
  bool after_key_ = false;
  std::vector<Level> stack_;
  std::string out_;
  std::optional<std::string> error_;
};

}  // namespace nd::json
