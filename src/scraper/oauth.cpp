/*
 * Signs HTTP requests with OAuth 1.0a and HMAC-SHA1 and returns the finished Authorization header
 * value. The short sign_request supplies a nonce and the time and hands over to the long one,
 * which gathers the protocol parameters, builds the base string from method, URI and sorted
 * parameters, computes the signature and writes the header. The functions share no state between
 * calls. The URL signed must be the URL sent, query included, because its query parameters enter
 * the signature but not the header.
 */
#include "scraper/oauth.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"

namespace nd::scraper::oauth {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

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
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 adds 'A', then '7', so 16 bytes make 32 digits.
    nonce += kHex[b >> 4];
    nonce += kHex[b & 0xF];
  }
  return nonce;
}

// An absolute URI with a host, as every signed request has. Without
// "//" after the scheme there is no host to sign; that is refused before
// parsing, as Boost.URL 1.81 asserts on an empty path before a query
// ("x:?").
Result<boost::urls::url_view> parse_with_authority(std::string_view url) {
  const std::size_t colon = url.find(':');
  // substr stays in range even when the colon is the last character; it then yields an empty text
  // and the URL is refused.
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") {
    return failf("parse \"{}\": missing scheme or host", url);
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failf("parse \"{}\": {}", url, parsed.error().message());
  if (parsed->encoded_host().empty()) return failf("parse \"{}\": missing host", url);
  // The view points into the caller's url text and must not outlive it; base_string_uri copies
  // what it needs into its own string.
  return *parsed;
}

}  // namespace

Result<std::string> base_string_uri(std::string_view url) {
  auto parsed = parse_with_authority(url);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string scheme = to_lower(parsed->scheme());
  const std::string_view port = parsed->port();
  // Port 443 is dropped for https but kept for http; an empty port counts as the default.
  const bool default_port = port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  std::string out = scheme + "://" + to_lower(parsed->encoded_host());
  if (!default_port) out += fmt::format(":{}", port);
  const std::string_view path = parsed->encoded_path();
  out += path.empty() ? std::string_view("/") : path;
  return out;
}

Params query_params(std::string_view url) {
  auto parsed = parse_with_authority(url);
  // A URL that does not parse gives no parameters rather than an error. signature_base_string
  // calls base_string_uri first, which refuses such a URL through the same parse.
  if (!parsed || !parsed->has_query()) return {};
  return parse_form(parsed->encoded_query());
}

std::string normalize_parameters(const Params& params) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params) encoded.emplace_back(percent_encode(name), percent_encode(value));
  // Sorted after encoding, since OAuth orders the encoded text. Pairs compare by name, then value,
  // so a=2 and a=1 become a=1&a=2 and neither is dropped.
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
  // The parameters are encoded a second time here: a value "a b" is a%20b after normalising and
  // a%2520b in the base string. That leaves just two bare '&', the ones separating the three
  // parts.
  return to_upper(method) + "&" + percent_encode(*uri) + "&" + percent_encode(normalize_parameters(all));
}

std::string hmac_sha1_signature(std::string_view base, std::string_view consumer_secret, std::string_view token_secret) {
  // The '&' stays even when the token secret is empty, as it is while asking for a request token.
  std::string key = percent_encode(consumer_secret) + "&" + percent_encode(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(base.data()),
       base.size(), digest, &digest_len);
  // Base64 turns each started group of 3 bytes into 4 characters: a 20-byte SHA-1 digest needs 4 *
  // (22 / 3) = 28. The NUL that EVP_EncodeBlock appends falls on the string's own terminator and
  // is not in its returned count.
  std::string encoded(4 * ((digest_len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_len));
  encoded.resize(static_cast<std::size_t>(n));
  return encoded;
}

std::string authorization_header(const Params& oauth_params) {
  // This order is only for the header text; the signature does not depend on it, as
  // normalize_parameters does its own sorting.
  Params sorted = oauth_params;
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
  // Added only after the base string is built, because the signature cannot cover itself.
  // Everything else in params, extra included, is both signed and sent.
  params.emplace_back("oauth_signature", hmac_sha1_signature(*base, creds.ConsumerSecret, creds.TokenSecret));
  return authorization_header(params);
}

Result<std::string> sign_request(std::string_view method, std::string_view url, const Credentials& creds,
                                const Params& extra) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return sign_request(method, url, creds, extra, random_nonce(), now.count());
}

}  // namespace nd::scraper::oauth
