/*
 * Looks names up by scanning the pairs in the order they were added, so repeats are kept, and
 * builds such a list from URL-encoded text.
 */
#include "http/values.hpp"

#include <algorithm>

#include "core/percent_encoding.hpp"

namespace nd::http {

std::string Values::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return v;
  }
  // An absent name and one with an empty value look alike here; has() tells them apart.
  return {};
}

std::vector<std::string> Values::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (n == name) out.push_back(v);
  }
  return out;
}

bool Values::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == name; });
}

Values parse_urlencoded(std::string_view text) {
  Values values;
  for (auto& [name, value] : parse_form(text, FormDecoding::strict)) values.add(std::move(name), std::move(value));
  return values;
}

}  // namespace nd::http
