/*
 * Escapes text byte by byte in one shared loop. For whole lines, text without control characters
 * is copied unchanged and quotes stay as they are; for quoted fields the loop also puts a
 * backslash before quotes and backslashes.
 */
#include "core/log_field.hpp"

namespace nd::log {
namespace {

std::string escape(std::string_view text, bool quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, because a negative char would pass the test below 0x20 and UTF-8 bytes would be
    // escaped.
    auto byte = static_cast<unsigned char>(c);
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  if (!has_control(text)) return std::string(text);
  return escape(text, false);
}

std::string escape_field(std::string_view text) { return escape(text, true); }

}  // namespace nd::log
