#pragma once
// Small Unicode helpers for text we compare or write: UTF-8 decoding and
// encoding, the simple lower-case mapping, and white space.
//
// The lower-case mapping is Unicode's simple (one code point to one code
// point) mapping, the same in every locale: "STRAßE" -> "straße",
// "ΣΟΦΊΑ" -> "σοφία" (no final-sigma rule), U+0130 -> "i". The mapping and
// the white-space classes come from utf8proc's tables (Debian 12 ships them
// for Unicode 15.0); decoding and encoding are ours, for our rules on bad
// bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace nd::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
  char32_t code_point;  // kReplacement for a byte that starts no valid sequence
  std::size_t width;    // bytes consumed, at least 1 (0 only for empty input)
};

// Decodes the first code point of `text`. An invalid, overlong or truncated
// sequence, a surrogate or a value past U+10FFFF yields kReplacement with
// width 1, so every bad byte stands for itself.
Decoded decode_utf8(std::string_view text);

// Appends the UTF-8 form of `cp` (kReplacement for a surrogate or a value
// past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The simple lower-case mapping of one code point; itself when it has none.
char32_t simple_lower(char32_t cp);

// The text with every code point lower-cased by simple_lower; bytes that are
// not valid UTF-8 become U+FFFD each.
std::string simple_lower(std::string_view utf8);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0 and the space separators (U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t cp);

}  // namespace nd::unicode
