/*
 * Encodes and decodes percent escapes one byte at a time, without regard to character sets. The
 * decoders share one loop, which either stops at a malformed escape or copies it. Form parsing
 * splits the text first and decodes each name and value afterwards, so an escaped separator stays
 * part of the data.
 */
#include "core/percent_encoding.hpp"

namespace nd {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes s into out; false at the first malformed escape unless
// keep_malformed, which copies it as written.
bool decode_into(std::string_view s, bool plus_is_space, bool keep_malformed, std::string& out) {
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%41" at i = 0 the last index is 2, below the
      // size 3, and 4 * 16 + 1 gives 'A'. A cut-off "%4" leaves -1 and counts as malformed.
      const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (!keep_malformed) return false;
      // Only the '%' is copied; the characters after it go through the loop as usual, so "%zz+"
      // still has its plus decoded.
      out += c;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  // The partly decoded text is dropped on failure, so callers never see half a result.
  if (!decode_into(s, plus_is_space, false, out)) return std::nullopt;
  return out;
}

std::string percent_decode_keeping_malformed(std::string_view s, bool plus_is_space) {
  std::string out;
  decode_into(s, plus_is_space, true, out);
  return out;
}

FormPairs parse_form(std::string_view text, FormDecoding rules) {
  const bool strict = rules == FormDecoding::strict;
  FormPairs pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Tested before decoding: a raw ';' rejects the pair, while an escaped %3B passes.
    if (pair.empty() || (strict && pair.find(';') != std::string_view::npos)) continue;
    // Splits at the first '=' only, so "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    std::string decoded_name, decoded_value;
    if (!decode_into(name, true, !strict, decoded_name) || !decode_into(value, true, !strict, decoded_value)) continue;
    pairs.emplace_back(std::move(decoded_name), std::move(decoded_value));
  }
  return pairs;
}

}  // namespace nd
