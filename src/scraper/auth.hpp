#pragma once
// Marketplace authorisation. The application's consumer key and secret come
// from the settings; the account's access token comes from the token file
// (DISCOGS_TOKEN_FILE, by default discogs_token.json in the working
// directory) or, when that file does not exist, from the three-legged OAuth
// flow at the console: the operator opens the authorisation page and types
// the verifier code it shows. The token obtained that way is saved, so the
// console flow runs once per token file.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "httpclient/http_client.hpp"

namespace nd::scraper {

inline constexpr const char* kTokenFileName = "discogs_token.json";

struct TokenData {
  std::string Token;
  std::string Secret;
};

// The OAuth settings a crawler signs with.
struct OAuthConfig {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string RequestTokenURL;  // API base + "/oauth/request_token"
  std::string AuthorizeURL;     // website base + "/oauth/authorize"
  std::string AccessTokenURL;   // API base + "/oauth/access_token"
};

struct AccessToken {
  std::string Token;
  std::string TokenSecret;
};

struct Authorization {
  OAuthConfig config;
  AccessToken token;
};

// Where the console flow prompts and reads the verifier.
struct Console {
  std::istream* in = nullptr;   // null: standard input
  std::ostream* out = nullptr;  // null: standard output
};

struct AuthSettings {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string APIURL;      // e.g. https://api.discogs.com
  std::string WebsiteURL;  // e.g. https://www.discogs.com
  std::filesystem::path TokenFile = kTokenFileName;
  Console console;
};

// Reads the token file, first removing the temporary files a killed
// SaveTokens left beside it. No value and no error: there is no file, or
// it cannot be read, or it is empty (a warning says which).
Result<std::optional<TokenData>> LoadTokens(const std::filesystem::path& file);
// Writes the token file compactly ({"token":..,"secret":..}) to a temporary
// file beside it, renamed over it (a link in its place is replaced, not
// followed); a new file is created owner-only (0600) from the first byte.
Status SaveTokens(const std::filesystem::path& file, std::string_view token, std::string_view secret);

// The OAuth settings and the access token, from the token file or from the
// console flow. The token exchanges are sent through client.
Result<Authorization> AuthenticateClient(const AuthSettings& settings, const httpclient::Client& client);

// The steps of the console flow, usable on their own.
Result<AccessToken> fetch_request_token(const OAuthConfig& config, const httpclient::Client& client);
Result<std::string> authorization_url(const OAuthConfig& config, std::string_view request_token);
Result<AccessToken> fetch_access_token(const OAuthConfig& config, const httpclient::Client& client,
                                const AccessToken& request_token, std::string_view verifier);

// The line up to the first newline with white space trimmed off both ends;
// fails with "EOF" when the input ends before a newline.
Result<std::string> read_verifier(std::istream& in);

}  // namespace nd::scraper
