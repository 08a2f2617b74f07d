/*
 * Measures search terms in characters rather than bytes and words the refusal.
 */
#include "handlers/text_input.hpp"

#include <fmt/format.h>

namespace nd::handlers {

bool term_too_long(std::string_view text) {
  // A character takes at least one byte, so 100 bytes or fewer need no counting.
  if (text.size() <= kMaxTermCharacters) return false;
  std::size_t characters = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++characters;  // not a continuation byte
  }
  return characters > kMaxTermCharacters;
}

std::string term_too_long_message(std::string_view what) {
  return fmt::format("The {} parameter is too long (at most {} characters)", what, kMaxTermCharacters);
}

}  // namespace nd::handlers
