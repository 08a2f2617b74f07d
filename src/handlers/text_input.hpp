#pragma once
// Bounds on text typed by users into search filters and autocomplete.
// PostgreSQL's cost of a "contains" test grows with the term (every row's
// ILIKE, the trigrams a GIN index looks up), so a term of a few kilobytes
// costs tens of seconds; no stored value is searched for by such a term.

#include <cstddef>
#include <string>
#include <string_view>

namespace nd::handlers {

inline constexpr std::size_t kMaxTermCharacters = 100;

// More than kMaxTermCharacters characters (UTF-8 code points; a stray
// byte counts as one).
bool term_too_long(std::string_view text);

// The reply text for a parameter over the limit:
// "The <name> parameter is too long (at most 100 characters)".
std::string term_too_long_message(std::string_view what);

}  // namespace nd::handlers
