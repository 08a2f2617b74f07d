/*
 * Looks names up by scanning one vector, which keeps fields in insertion order.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace nd::http {

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // An empty value looks the same as a missing field; has() tells them apart.
    if (iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Neither view may point into these fields, since erase() runs first. Setting A on A, B, A gives
  // B, A.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

}  // namespace nd::http
