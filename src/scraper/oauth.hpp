#pragma once
// OAuth 1.0a request signing with HMAC-SHA1 (RFC 5849): every parameter
// travels in the Authorization header; the signature covers the method,
// the base string URI and the normalised query and protocol parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/percent_encoding.hpp"

namespace nd::scraper::oauth {

using Params = FormPairs;

// RFC 3986 percent-encoding: everything but ALPHA DIGIT - . _ ~ as %XX
// with upper-case hex digits.
using nd::percent_encode;
// Reverses %XX escapes; with plus_is_space, '+' reads as a space (form
// encoding). Malformed escapes are kept as written.
inline std::string percent_decode(std::string_view s, bool plus_is_space) {
  return percent_decode_keeping_malformed(s, plus_is_space);
}

// name=value pairs of a form-encoded text (a query or a reply body); a
// pair is never dropped, malformed escapes are kept as written.
inline Params parse_form(std::string_view form) { return nd::parse_form(form, FormDecoding::lenient); }

// The base string URI (RFC 5849 section 3.4.1.2) of an absolute URI:
// lower-case scheme and host, the port only when it is not the scheme's
// default, the path (or "/"), no user information, query or fragment.
Result<std::string> base_string_uri(std::string_view url);

// The query parameters of url, decoded.
Params query_params(std::string_view url);

// Sorted, encoded name=value pairs joined with '&'.
std::string normalize_parameters(const Params& params);

// METHOD&encoded-base-URI&encoded-normalised-parameters, where params are
// the protocol parameters (without oauth_signature) and any form body
// parameters; the url's query parameters are added here.
Result<std::string> signature_base_string(std::string_view method, std::string_view url, const Params& params);

// base64(HMAC-SHA1(key = enc(consumer secret) & enc(token secret), base)).
std::string hmac_sha1_signature(std::string_view base, std::string_view consumer_secret, std::string_view token_secret);

// `OAuth name="value", ...` with names and values percent-encoded.
std::string authorization_header(const Params& oauth_params);

struct Credentials {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  // Absent only while asking for a request token; an empty token is still
  // sent as oauth_token.
  std::optional<std::string> Token;
  std::string TokenSecret;  // empty while asking for a request token
};

// The Authorization header for one request. extra holds further protocol
// parameters (oauth_callback, oauth_verifier); nonce and timestamp are
// given so the result is reproducible.
Result<std::string> sign_request(std::string_view method, std::string_view url, const Credentials& creds,
                                const Params& extra, std::string_view nonce, std::int64_t timestamp);

// The same with a fresh random nonce and the current time.
Result<std::string> sign_request(std::string_view method, std::string_view url, const Credentials& creds,
                                const Params& extra = {});

}  // namespace nd::scraper::oauth
