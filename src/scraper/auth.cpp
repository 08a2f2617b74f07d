/*
 * Obtains the access token that requests to the marketplace are signed with, from the token file
 * if it holds one and otherwise through the OAuth flow at the console. The flow must run in order:
 * a request token is fetched, the operator approves it on the web page, and the verifier typed in
 * is exchanged, together with that same request token, for the access token. The result is saved
 * before it is returned, so the next start finds it in the file. Both exchanges share one signed
 * POST helper that checks the status and the reply's fields.
 */
#include "scraper/auth.hpp"

#include <iostream>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "scraper/file_io.hpp"
#include "json/decode.hpp"
#include "scraper/oauth.hpp"
#include "scraper/user_agent.hpp"

namespace nd::scraper {
namespace {

constexpr mode_t kTokenFileMode = 0600;

std::string trimmed(std::string_view s) { return std::string(ascii::trim(s, ascii::kWhiteSpace)); }

// The paths appended later begin with a slash, so a base ending in "/" or "//" would otherwise
// give a doubled slash in the URL that is signed and sent.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<TokenData> decode_tokens(std::string_view content) {
  auto parsed = nd::json::parse(content);
  if (!parsed) return std::unexpected(parsed.error());
  TokenData tokens;
  json::Decoder d;
  d.object(&*parsed, "", [&](const boost::json::object& o) {
    d.text(d.field(o, "token"), tokens.Token, "token");
    d.text(d.field(o, "secret"), tokens.Secret, "secret");
  });
  // The decoder keeps its error until asked, so tokens must not be used before this check.
  if (d.failed()) return fail(*d.error());
  return tokens;
}

// Returns the first field of that name, as a view into form that is valid only while form lives;
// callers that keep the value copy it. An absent field and an empty one look the same, which suits
// the checks for missing tokens.
std::string_view form_value(const oauth::Params& form, std::string_view name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return {};
}

// One signed POST of the token flow; returns the reply's form fields.
Result<oauth::Params> token_exchange(const httpclient::Client& client, const std::string& url,
                                    const oauth::Credentials& creds, const oauth::Params& extra) {
  // The signature covers the method, the URL and the extra parameters, so the request below must
  // use the same method and URL. The extra parameters are handed only to the signer; the request
  // gets no body.
  auto header = oauth::sign_request("POST", url, creds, extra);
  if (!header) return std::unexpected(header.error());
  httpclient::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", *header}, {"User-Agent", kUserAgent}};
  auto response = client.send(request);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200 && response->status != 201) {
    return failf("token endpoint returned status {}", response->status);
  }
  oauth::Params form = oauth::parse_form(response->body);
  // A success status alone is not enough: without both fields there is nothing to sign the next
  // step with.
  if (form_value(form, "oauth_token").empty() || form_value(form, "oauth_token_secret").empty()) {
    return fail("token reply is missing oauth_token or oauth_token_secret");
  }
  return form;
}

}  // namespace

Result<std::optional<TokenData>> LoadTokens(const std::filesystem::path& file) {
  // Read once, at start: what a killed SaveTokens left beside the file goes.
  if (std::size_t removed = remove_stale_replacements(file); removed > 0) {
    log::info("Removed {} temporary files left beside {} by an interrupted write", removed, file.string());
  }
  // Checked before reading, so that an ordinary first run goes to the console flow without a
  // warning.
  if (file_missing(file)) return std::optional<TokenData>{};
  // A file that cannot be read, or was left empty (the disk filled while
  // it was written by an older build), holds no token to lose: authorise
  // again instead of failing every start.
  auto content = read_whole_file(file);
  if (!content) {
    log::info("Warning: ignoring the token file: {}", content.error().message());
    return std::optional<TokenData>{};
  }
  if (trimmed(*content).empty()) {
    log::info("Warning: ignoring the empty token file {}", file.string());
    return std::optional<TokenData>{};
  }
  auto tokens = decode_tokens(*content);
  // Unlike an empty file, one with content that does not decode is an error: it may hold a token,
  // and starting the flow again would overwrite it.
  if (!tokens) return wrap("failed to unmarshal tokens", tokens.error());
  return std::optional<TokenData>{std::move(*tokens)};
}

Status SaveTokens(const std::filesystem::path& file, std::string_view token, std::string_view secret) {
  nd::json::Writer w;
  w.begin_object().member("token", token).member("secret", secret).end_object();
  // Written beside and renamed over the file: a failed write leaves no
  // empty file behind, and a link in the file's place is replaced, not
  // followed out of the folder.
  auto written = replace_file(file, w.str(), kTokenFileMode);
  if (!written) return wrap("failed to write token file", written.error());
  return ok();
}

Result<AccessToken> fetch_request_token(const OAuthConfig& config, const httpclient::Client& client) {
  // No token exists yet, so this exchange is signed with the consumer's key and secret alone.
  oauth::Credentials creds{config.ConsumerKey, config.ConsumerSecret, std::nullopt, ""};
  auto form = token_exchange(client, config.RequestTokenURL, creds, {{"oauth_callback", ""}});
  if (!form) return std::unexpected(form.error());
  if (form_value(*form, "oauth_callback_confirmed") != "true") return fail("oauth_callback_confirmed was not true");
  return AccessToken{std::string(form_value(*form, "oauth_token")), std::string(form_value(*form, "oauth_token_secret"))};
}

Result<std::string> authorization_url(const OAuthConfig& config, std::string_view token) {
  // The base string is not used; computing it only rejects an authorisation URL that cannot be
  // parsed before the operator is sent to it.
  auto base = oauth::base_string_uri(config.AuthorizeURL);
  if (!base) return std::unexpected(base.error());
  // A URL that already has a query, such as one ending in "?lang=en", is extended with "&" instead
  // of a second "?".
  char sep = config.AuthorizeURL.find('?') == std::string::npos ? '?' : '&';
  return fmt::format("{}{}oauth_token={}", config.AuthorizeURL, sep, oauth::percent_encode(token));
}

Result<AccessToken> fetch_access_token(const OAuthConfig& config, const httpclient::Client& client,
                                const AccessToken& request, std::string_view verifier) {
  // The request token and its secret take part in the signature, so they must be the pair the
  // operator has just approved.
  oauth::Credentials creds{config.ConsumerKey, config.ConsumerSecret, request.Token, request.TokenSecret};
  auto form = token_exchange(client, config.AccessTokenURL, creds, {{"oauth_verifier", std::string(verifier)}});
  if (!form) return std::unexpected(form.error());
  return AccessToken{std::string(form_value(*form, "oauth_token")), std::string(form_value(*form, "oauth_token_secret"))};
}

Result<std::string> read_verifier(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad()) return fail("read error");
  // getline sets eof when the input ended before a newline.
  if (in.eof() || in.fail()) return fail("EOF");
  return trimmed(line);
}

Result<Authorization> AuthenticateClient(const AuthSettings& settings, const httpclient::Client& client) {
  std::string api = strip_trailing_slashes(settings.APIURL);
  OAuthConfig config{
      settings.ConsumerKey,
      settings.ConsumerSecret,
      api + "/oauth/request_token",
      strip_trailing_slashes(settings.WebsiteURL) + "/oauth/authorize",
      api + "/oauth/access_token",
  };

  auto stored = LoadTokens(settings.TokenFile);
  if (!stored) return wrap("failed to load tokens", stored.error());
  // A stored token is returned as it is, without a request to check that the marketplace still
  // accepts it.
  if (*stored) return Authorization{config, AccessToken{(*stored)->Token, (*stored)->Secret}};

  auto request = fetch_request_token(config, client);
  if (!request) return wrap("failed to get request token", request.error());
  auto url = authorization_url(config, request->Token);
  if (!url) return wrap("failed to get authorization URL", url.error());

  std::ostream& out = settings.console.out ? *settings.console.out : std::cout;
  std::istream& in = settings.console.in ? *settings.console.in : std::cin;
  out << fmt::format("Please visit this URL to authorize: {}\n", *url);
  // The prompt ends without a newline, so it is flushed to be visible before the read blocks.
  out << "Enter the verifier code: " << std::flush;
  auto verifier = read_verifier(in);
  if (!verifier) return wrap("failed to read verifier", verifier.error());

  auto access = fetch_access_token(config, client, *request, *verifier);
  if (!access) return wrap("failed to get access token", access.error());
  auto saved = SaveTokens(settings.TokenFile, access->Token, access->TokenSecret);
  // A failed save fails the whole call even though the access token was granted; the next start
  // then asks the operator again.
  if (!saved) return wrap("failed to save tokens", saved.error());
  return Authorization{config, *access};
}

}  // namespace nd::scraper
