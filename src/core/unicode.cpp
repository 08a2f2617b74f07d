/*
 * Converts between UTF-8 and code points, and classifies and lower-cases code points with
 * utf8proc's tables. Lower-casing a string decodes one character, maps it and appends it again,
 * moving on by the decoded width. Malformed input never fails: it becomes the replacement
 * character.
 */
#include "core/unicode.hpp"

#include <utf8proc.h>

namespace nd::unicode {
namespace {

constexpr bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_utf8(std::string_view text) {
  // Width 0 occurs only here; any other result moves a caller's loop forward by at least one byte.
  if (text.empty()) return {kReplacement, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out since they could only start overlong forms of ASCII. For C3 A9 the lead
  // gives 3, and 3 * 64 + 0x29 is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() < width) return {kReplacement, 1};
  for (std::size_t i = 1; i < width; ++i) {
    // Width 1 skips just the lead byte, so a valid character right after a broken sequence is
    // still decoded.
    if (!continuation(byte(i))) return {kReplacement, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below the three-byte minimum
  // 0x800, and F4 90 80 80 to 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, width};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // utf8proc's table holds UnicodeData's simple lower-case field.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string simple_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    Decoded d = decode_utf8(utf8);
    // The output can outgrow the reserved size, as one malformed byte becomes a three-byte
    // replacement character.
    append_utf8(out, simple_lower(d.code_point));
    utf8.remove_prefix(d.width);
  }
  return out;
}

bool is_space(char32_t cp) {
  // Unicode's White_Space property: the separators plus six control codes.
  if ((cp >= U'\t' && cp <= U'\r') || cp == 0x85) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

}  // namespace nd::unicode
