/*
 * Parses a type followed by parameters out of a header value. parse_media_type works on a
 * shrinking view of the text: the helpers cut what they recognise off its front, and a leftover
 * that fits no rule fails the whole parse. Parameter names are stored in lower case, so the
 * lookups lower just the name asked for.
 */
#include "http/media_type.hpp"

#include "core/ascii.hpp"

namespace nd::http {
namespace {

bool is_token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void skip_blanks(std::string_view& s) {
  s = ascii::trim_start(s);
}

using ascii::to_lower;

std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Expects s to begin with the opening quote, hence the start at index 1. A backslash is dropped
// and the character after it kept. Without a closing quote nothing is returned and s stays as it
// was.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return std::nullopt;
}

}  // namespace

// A parameter sent with an empty value looks the same as a missing one here; has_param tells them
// apart.
std::string MediaType::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == to_lower(name)) return v;
  }
  return {};
}

bool MediaType::has_param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == to_lower(name)) return true;
  }
  return false;
}

std::optional<MediaType> parse_media_type(std::string_view text) {
  MediaType mt;
  skip_blanks(text);
  auto semi = text.find(';');
  std::string_view type = text.substr(0, semi);
  type = ascii::trim_end(type);
  // The type is one token, or two joined by a slash.
  std::string_view rest = type;
  auto major = take_token(rest);
  if (major.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest[0] != '/') return std::nullopt;
    rest.remove_prefix(1);
    // Exactly one token may follow the slash, so "text/" and "a/b/c" both fail.
    if (take_token(rest).empty() || !rest.empty()) return std::nullopt;
  }
  mt.type = to_lower(type);
  // The ';' stays in the view, since each round of the loop expects one in front.
  text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
  while (true) {
    skip_blanks(text);
    if (text.empty()) break;
    if (text[0] != ';') return std::nullopt;
    text.remove_prefix(1);
    skip_blanks(text);
    if (text.empty()) break;  // a trailing ';' is tolerated
    auto name = take_token(text);
    if (name.empty()) return std::nullopt;
    skip_blanks(text);
    if (text.empty() || text[0] != '=') return std::nullopt;
    text.remove_prefix(1);
    skip_blanks(text);
    std::string value;
    if (!text.empty() && text[0] == '"') {
      auto quoted = take_quoted(text);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      value = std::string(take_token(text));
      // An unquoted value must not be empty, while name="" is accepted.
      if (value.empty()) return std::nullopt;
    }
    auto key = to_lower(name);
    for (const auto& [n, v] : mt.params) {
      if (n == key) return std::nullopt;  // a repeated parameter is ambiguous
    }
    mt.params.emplace_back(std::move(key), std::move(value));
  }
  return mt;
}

}  // namespace nd::http
