/*
 * Turns a request's method, address and credentials into the value of an OAuth 1.0a Authorization
 * header. The shorter sign_request supplies a nonce and the current time; the longer one gathers
 * the protocol parameters, has the base string built from them and the address, signs it and
 * formats the header. The functions share no state, so fixed inputs, nonce and timestamp give the
 * same header again. An address without a usable scheme or host comes back as an error before
 * anything is signed.
 */
#include "scraper/oauth.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/ascii.hpp"

namespace nd::scraper::oauth {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  // Plain ASCII ranges keep the result independent of the C locale; one more character left
  // unescaped would change the signature.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is no hex digit; percent_decode tests for it before combining two
  // digits.
  return -1;
}

using ascii::to_lower;
using ascii::to_upper;

std::string random_nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The nonce only needs to be unique, not secret: fall back to the clock.
    auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return fmt::format("{:x}", ns);
  }
  std::string nonce;
  // Each byte gives two digits, high half first: 0x3F becomes "3F", so 16 bytes make a nonce of 32
  // characters.
  for (unsigned char b : bytes) {
    nonce += kHex[b >> 4];
    nonce += kHex[b & 0xF];
  }
  return nonce;
}

}  // namespace

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside
    // kHex. The UTF-8 bytes C3 A9 come out as %C3%A9.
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

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: in "a%2" the test 3 < 3 fails and the percent sign is
    // copied as it stands. "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Params parse_form(std::string_view form) {
  Params params;
  while (!form.empty()) {
    std::size_t amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    // Doubled or trailing ampersands add no parameter: "a=1&&b" gives a with value 1 and b with an
    // empty value.
    if (pair.empty()) continue;
    // The split is at the first '=' and comes before decoding, so "a=b=c" has the value "b=c" and
    // an escaped %26 or %3D stays inside its name or value.
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    params.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return params;
}

Result<std::string> base_string_uri(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return failf("parse \"{}\": missing scheme", url);
  std::string scheme = to_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority, port;
  std::size_t colon = authority.rfind(':');
  // A colon inside the brackets of an IPv6 literal does not start a port: in [::1] a ']' follows
  // the last colon, so nothing is split off, while [::1]:8080 gives port 8080.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return failf("parse \"{}\": missing host", url);
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return failf("parse \"{}\": invalid character in host", url);
  }

  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  std::string out = scheme + "://" + to_lower(host);
  // With https, port 443 is dropped and 8443 is kept; a bare trailing colon counts as no port.
  bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!default_port) out += fmt::format(":{}", port);
  out += path.empty() ? std::string_view("/") : path;
  return out;
}

Params query_params(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  return parse_form(query.substr(0, query.find('#')));
}

std::string normalize_parameters(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(percent_encode(name), percent_encode(value));
  // Sorting must follow encoding, since the server orders the encoded text when it checks the
  // signature. Raw ':' sorts after '1', but as %3A it sorts before it. Equal names are ordered by
  // value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

Result<std::string> signature_base_string(std::string_view method, std::string_view url, const Params& params) {
  auto uri = base_string_uri(url);
  if (!uri) return std::unexpected(uri.error());
  Params all = query_params(url);
  all.insert(all.end(), params.begin(), params.end());
  // Parameters are encoded a second time here, as the standard demands: a space in a value is %20
  // after normalising and %2520 in the base string.
  return to_upper(method) + "&" + percent_encode(*uri) + "&" + percent_encode(normalize_parameters(all));
}

std::string hmac_sha1_signature(std::string_view base, std::string_view consumer_secret, std::string_view token_secret) {
  // The '&' stays even when the token secret is empty, so the key for a request token ends in '&'.
  std::string key = percent_encode(consumer_secret) + "&" + percent_encode(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(base.data()),
       base.size(), digest, &digest_len);
  // Base64 writes 4 characters for every 3 bytes begun: a 20-byte SHA-1 digest needs 4 * (22 / 3)
  // = 28. EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string encoded(4 * ((digest_len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_len));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

std::string authorization_header(const Params& oauth_params) {
  Params sorted = oauth_params;
  // The signature does not depend on this order; sorting just makes the header text reproducible.
  std::sort(sorted.begin(), sorted.end());
  std::string out = "OAuth ";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}=\"{}\"", percent_encode(sorted[i].first), percent_encode(sorted[i].second));
  }
  return out;
}

Result<std::string> sign_request(std::string_view method, std::string_view url, const Credentials& creds,
                                const Params& extra, std::string_view nonce, std::int64_t timestamp) {
  Params params = {
      {"oauth_consumer_key", creds.ConsumerKey},
      {"oauth_nonce", std::string(nonce)},
      {"oauth_signature_method", "HMAC-SHA1"},
      {"oauth_timestamp", std::to_string(timestamp)},
      {"oauth_version", "1.0"},
  };
  if (creds.Token) params.emplace_back("oauth_token", *creds.Token);
  params.insert(params.end(), extra.begin(), extra.end());

  auto base = signature_base_string(method, url, params);
  if (!base) return std::unexpected(base.error());
  // Added after the base string is built, because a signature cannot cover itself. The extra
  // parameters are both signed and sent in the header, while query parameters are signed but stay
  // in the address.
  params.emplace_back("oauth_signature", hmac_sha1_signature(*base, creds.ConsumerSecret, creds.TokenSecret));
  return authorization_header(params);
}

Result<std::string> sign_request(std::string_view method, std::string_view url, const Credentials& creds,
                                const Params& extra) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return sign_request(method, url, creds, extra, random_nonce(), now.count());
}

}  // namespace nd::scraper::oauth
