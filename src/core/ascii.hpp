#pragma once
// ASCII-only text helpers: letter case and blank trimming that never depend
// on the locale, for protocol names, header fields and config lines.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace nd::ascii {

// Space and tab, the blanks of header values and config lines.
inline constexpr std::string_view kBlanks = " \t";
// Every ASCII white-space character.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

inline std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

inline std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

// Equal when only the letter case of ASCII letters differs.
constexpr bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_lower(x) == to_lower(y); });
}

constexpr std::string_view trim_start(std::string_view s, std::string_view chars = kBlanks) {
  auto first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

constexpr std::string_view trim_end(std::string_view s, std::string_view chars = kBlanks) {
  auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

constexpr std::string_view trim(std::string_view s, std::string_view chars = kBlanks) {
  return trim_end(trim_start(s, chars), chars);
}

// The items of a comma-separated list ("a, b,,c"), blanks trimmed, empty
// items left out.
inline std::vector<std::string_view> list_items(std::string_view list) {
  std::vector<std::string_view> items;
  for (;;) {
    auto comma = list.find(',');
    if (auto item = trim(list.substr(0, comma)); !item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace nd::ascii
