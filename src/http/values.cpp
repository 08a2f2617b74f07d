/*
 * Turns URL-encoded text into an ordered list of name/value pairs and looks names up in it.
 * Parsing cuts the raw text at its separators first and decodes each piece afterwards. Lookups are
 * linear scans that compare names exactly, case included.
 */
#include "http/values.hpp"

#include <algorithm>

namespace nd::http {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Values::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (n == name) return v;
  }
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

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, 'A'. Decoded
      // text is not scanned again, so "%2541" becomes "%41".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_digit(s[i + 1]);
      int lo = hex_digit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Values parse_urlencoded(std::string_view text) {
  Values values;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates, so "a=b=c" has the value "b=c". Splitting before decoding
    // keeps an escaped "%26" or "%3D" inside its name or value.
    auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!name || !value) continue;
    values.add(std::move(*name), std::move(*value));
  }
  return values;
}

}  // namespace nd::http
