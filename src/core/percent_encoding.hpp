#pragma once
// Percent-encoding (RFC 3986) and application/x-www-form-urlencoded text,
// once for every layer: the server's query strings, form bodies and paths,
// and the marketplace client's OAuth signing and token replies.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nd {

// Everything but ALPHA DIGIT - . _ ~ as %XX with upper-case hex digits (the
// encoding OAuth 1.0a signs, RFC 5849 section 3.6).
std::string percent_encode(std::string_view s);

// Reverses %XX escapes (either case of hex digit); with plus_is_space, '+'
// reads as a space (form encoding). Nothing when an escape is malformed: a
// '%' without two hex digits after it.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);
// The same, but a malformed escape is kept as written.
std::string percent_decode_keeping_malformed(std::string_view s, bool plus_is_space);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// What a form pair that is not clean form encoding becomes.
enum class FormDecoding {
  // Skipped: a pair with a malformed escape or a ';' (the server's rule
  // for query strings and form bodies).
  strict,
  // Kept, its malformed escapes as written (what an outside service sent).
  lenient,
};

// name=value pairs of a form-encoded text in order, names and values
// decoded with '+' as a space. Pairs are split at '&'; empty ones are
// skipped; a name without '=' has the empty value. A name may repeat.
FormPairs parse_form(std::string_view text, FormDecoding rules);

}  // namespace nd
