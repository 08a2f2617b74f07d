/*
 * Checks OAuth 1.0 request signing from its parts up to the finished header. The method, URL and
 * parameters become a base string, its HMAC-SHA1 under the two secrets becomes oauth_signature,
 * and the protocol parameters with that signature become the Authorization header. The parts are
 * compared with literal values. Two of the header tests instead rebuild the expected header from
 * those parts, so they show how sign_request combines them and lean on the earlier tests for the
 * parts themselves.
 */
#include <gtest/gtest.h>

#include "scraper/oauth.hpp"

namespace nd::scraper::oauth {
namespace {

// The three signed requests of the worked example in RFC 5849 section 1.2
// (a printing service acting for a photo site's user).
TEST(OAuthSignature, MatchesThePublishedExample) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    Params params;
    const char* tokenSecret;
    const char* signature;
  };
  // The third case carries its file and size in the URL and not in `params`, so its signature
  // matches only if the query is signed too.
  const Case cases[] = {
      {"temporary credentials",
       "POST",
       "https://photos.example.net/initiate",
       {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131200"},
        {"oauth_nonce", "wIjqoS"},
        {"oauth_callback", "http://printer.example.com/ready"}},
       "",
       "74KNZJeDHnMBp0EMJ9ZHt/XKycU="},
      {"token credentials",
       "POST",
       "https://photos.example.net/token",
       {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_token", "hh8y41x9cueuliin"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131201"},
        {"oauth_nonce", "walatlh"},
        {"oauth_verifier", "hfdp7dh39dks9884"}},
       "hdhd0244k9j7ao03",
       "gKgrFCywp7rO0OXSjdot/IHF7IU="},
      {"protected resource",
       "GET",
       "http://photos.example.net/photos?file=vacation.jpg&size=original",
       {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_token", "nnpp935s01sl7vtp"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131202"},
        {"oauth_nonce", "chapoH"}},
       "pfkkdhi9sl3r4s00",
       "MdpQcU8iPSUjWoN/UDMsK2sui9I="},
  };
  for (const auto& c : cases) {
    auto base = signature_base_string(c.method, c.url, c.params);
    // ASSERT and not EXPECT, because the next line dereferences the optional, which must not
    // happen when it is empty.
    ASSERT_TRUE(base) << c.name;
    EXPECT_EQ(hmac_sha1_signature(*base, "kd24iq12o263ja94", c.tokenSecret), c.signature) << c.name;
  }
}

// RFC 5849 section 3.4.1.1: repeated names, empty values, form-encoded
// '+', and encoded brackets in names.
TEST(OAuthSignature, BaseStringNormalisesTheParameters) {
  // The lower-case method comes out as POST, and query parameters are merged with the passed ones
  // before sorting. Both a3 entries stay, ordered by value: "2 q" before "a".
  auto base = signature_base_string("post", "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b",
                                  {{"c2", ""},
                                   {"a3", "2 q"},
                                   {"oauth_consumer_key", "9djdj82h48djs9d2"},
                                   {"oauth_token", "kkg2d1bg8f75shh5"},
                                   {"oauth_signature_method", "HMAC-SHA1"},
                                   {"oauth_timestamp", "137131201"},
                                   {"oauth_nonce", "7d8f3e4a"}});
  ASSERT_TRUE(base);
  // Sorting works on encoded names: c%40 precedes c2 because '%' is below '2', though a raw '@'
  // would come after it. Values are encoded twice, once each and once as part of the whole: b5
  // decodes to "=%3D", becomes %3D%253D, then %253D%25253D.
  EXPECT_EQ(*base,
            "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%253D%25253D%26c%2540%"
            "3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%26oauth_signature_method%3DHMAC-"
            "SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
}

// Scheme and host are lower-cased while the path keeps its case and escapes. A port goes only when
// it is the default of its own scheme, so 443 stays on http. User info, query and fragment are
// dropped, and a missing path becomes "/".
TEST(OAuthSignature, BaseStringURI) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP://EXAMPLE.COM:80/r%20v/X?id=123", "http://example.com/r%20v/X"},
      {"https://www.example.net:8080/?q=1", "https://www.example.net:8080/"},
      {"https://api.example.com:443", "https://api.example.com/"},
      {"http://127.0.0.1:5000/users/a%2Fb/inventory?page=1#frag", "http://127.0.0.1:5000/users/a%2Fb/inventory"},
      {"http://user:pw@[::1]:8080/p?x=1", "http://[::1]:8080/p"},
      {"http://Example.COM:443/", "http://example.com:443/"},
  };
  for (const auto& c : cases) {
    auto uri = base_string_uri(c.url);
    ASSERT_TRUE(uri) << c.url;
    EXPECT_EQ(*uri, c.want);
  }
  // A URL without a scheme or host, or with a space in the host, gives an empty result instead of
  // a guess.
  EXPECT_FALSE(base_string_uri("no-scheme/path"));
  EXPECT_FALSE(base_string_uri("http:///path-without-host"));
  EXPECT_FALSE(base_string_uri("http://exa mple.com/"));
  EXPECT_FALSE(base_string_uri("x:?q=1"));
}

// Encoding works byte by byte with upper-case hex, so the three UTF-8 bytes of the snowman give
// three escapes. Each case must also decode back to its input.
TEST(OAuthEncoding, PercentEncodesAllButUnreservedCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Ladies + Gentlemen", "Ladies%20%2B%20Gentlemen"},
      {"An encoded string!", "An%20encoded%20string%21"},
      {"Dogs, Cats & Mice", "Dogs%2C%20Cats%20%26%20Mice"},
      {"\xE2\x98\x83", "%E2%98%83"},
      {"a/b?c=d#e", "a%2Fb%3Fc%3Dd%23e"},
      {"AZaz09-._~", "AZaz09-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in), c.out);
    EXPECT_EQ(percent_decode(c.out, false), c.in);
  }
  // With true, '+' decodes to a space, as in form data. The cut-off escape "%2" is kept as it
  // stands.
  EXPECT_EQ(percent_decode("a+b%2", true), "a b%2");
}

// The empty piece between the two '&' is skipped, a name without '=' gets an empty value, and the
// order of the reply is kept.
TEST(OAuthEncoding, ParsesFormReplies) {
  Params form = parse_form("oauth_token=ab%2Fc&oauth_token_secret=x+y&&flag&oauth_callback_confirmed=true");
  EXPECT_EQ(form, (Params{{"oauth_token", "ab/c"},
                          {"oauth_token_secret", "x y"},
                          {"flag", ""},
                          {"oauth_callback_confirmed", "true"}}));
}

TEST(OAuthHeader, CarriesEveryProtocolParameterAndTheSignature) {
  Credentials creds{"key", "secret", "token", "token secret"};
  // The nonce and timestamp are passed in, so the header is the same on every run and can be
  // compared whole.
  auto header = sign_request("GET", "https://api.example.com/users/x/inventory?page=2&per_page=100", creds, {},
                            "n0nce", 1700000000);
  ASSERT_TRUE(header);

  // page and per_page are signed through the URL but do not belong in the header, so they are
  // absent here. The list is deliberately not in name order: the header still has oauth_signature
  // third and oauth_version last, so authorization_header must sort.
  Params params = {{"oauth_consumer_key", "key"}, {"oauth_nonce", "n0nce"},        {"oauth_signature_method", "HMAC-SHA1"},
                   {"oauth_timestamp", "1700000000"}, {"oauth_version", "1.0"}, {"oauth_token", "token"}};
  auto base = signature_base_string("GET", "https://api.example.com/users/x/inventory?page=2&per_page=100", params);
  ASSERT_TRUE(base);
  params.emplace_back("oauth_signature", hmac_sha1_signature(*base, "secret", "token secret"));
  EXPECT_EQ(*header, authorization_header(params));
  EXPECT_TRUE(header->starts_with("OAuth oauth_consumer_key=\"key\", oauth_nonce=\"n0nce\", oauth_signature=\""));
  EXPECT_TRUE(header->ends_with("oauth_token=\"token\", oauth_version=\"1.0\""));
}

// With no nonce or timestamp given, sign_request supplies its own. Two calls can easily fall in
// the same second, so the nonce is what has to make them differ.
TEST(OAuthHeader, FreshNonceForEveryRequest) {
  Credentials creds{"key", "secret", std::nullopt, ""};
  auto a = sign_request("POST", "https://api.example.com/oauth/request_token", creds, {{"oauth_callback", ""}});
  auto b = sign_request("POST", "https://api.example.com/oauth/request_token", creds, {{"oauth_callback", ""}});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->find("oauth_callback=\"\""), std::string::npos);
  // An access token of nullopt leaves the parameter out altogether, unlike the empty one in the
  // next test.
  EXPECT_EQ(a->find("oauth_token="), std::string::npos);
}

// An engaged but empty token is a value, not an absence. Since the expected signature is computed
// with oauth_token among the parameters, leaving it out of either the base string or the header
// fails the comparison.
TEST(OAuthHeader, AnEmptyAccessTokenIsStillSentAndSigned) {
  Credentials creds{"key", "secret", "", ""};
  auto header = sign_request("GET", "https://api.example.com/users/x/inventory?page=1&per_page=1", creds, {}, "n", 1);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->ends_with("oauth_token=\"\", oauth_version=\"1.0\"")) << *header;

  Params params = {{"oauth_consumer_key", "key"}, {"oauth_nonce", "n"},   {"oauth_signature_method", "HMAC-SHA1"},
                   {"oauth_timestamp", "1"},      {"oauth_token", ""}, {"oauth_version", "1.0"}};
  auto base = signature_base_string("GET", "https://api.example.com/users/x/inventory?page=1&per_page=1", params);
  ASSERT_TRUE(base);
  params.emplace_back("oauth_signature", hmac_sha1_signature(*base, "secret", ""));
  EXPECT_EQ(*header, authorization_header(params));
}

}  // namespace
}  // namespace nd::scraper::oauth
