#pragma once
// Header fields of a request or a response: an ordered list of name/value
// pairs, names compared without regard to letter case, a name may repeat.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.hpp"

namespace nd::http {

using ascii::iequals;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the name, or the empty text.
  std::string get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  // Replaces every field of the name with one.
  void set(std::string_view name, std::string_view value);
  // Adds a further field, keeping the others of the same name.
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace nd::http
