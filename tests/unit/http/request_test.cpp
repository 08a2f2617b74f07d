/*
 * Checks how a request is built from its raw parts and which client address is believed behind
 * proxies, by calling the code directly with no server. Most request tests go through the local
 * make helper, which turns a failed parse into an exception so that the accessors can be used at
 * once; the rejection test calls Request::make itself to see the failure. The proxy tests parse a
 * list of addresses and ranges, then ask it about single addresses or about headers together with
 * a peer address. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {
namespace {

// Throws the parse error's text when the parts are refused, so a bad fixture fails its test with
// that message instead of reading an empty result.
Request make(std::string method, std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = {}) {
  Headers h;
  // Added rather than set, so a repeated name keeps each of its values.
  for (auto& [n, v] : headers) h.add(n, v);
  auto r = Request::make(std::move(method), target, "HTTP/1.1", std::move(h), std::move(body), "127.0.0.1");
  if (!r) throw std::runtime_error(r.error().message());
  // The request sits inside the local result, so without the explicit move it would be copied.
  return std::move(*r);
}

TEST(RequestTarget, SplitsAndDecodesThePath) {
  // %2F becomes a real slash in path(), which then has one more segment than raw_path(). The query
  // stays undecoded here: the plus is still a plus.
  auto r = make("GET", "/records/seller/Some%20One%2Fx/?page=2&q=a+b");
  EXPECT_EQ(r.path(), "/records/seller/Some One/x/");
  EXPECT_EQ(r.raw_path(), "/records/seller/Some%20One%2Fx/");
  EXPECT_EQ(r.raw_query(), "page=2&q=a+b");

  // In the absolute form the scheme, host and port are dropped and the path begins at the slash
  // after them.
  auto absolute = make("GET", "http://example.test:8000/dashboard/?x=1");
  EXPECT_EQ(absolute.path(), "/dashboard/");
  EXPECT_EQ(absolute.raw_query(), "x=1");
}

TEST(RequestTarget, RejectsUnusableTargets) {
  // An escape needs two hex digits, which "%zz" and "%4" lack. The last two neither begin with a
  // slash nor carry a scheme and host.
  for (std::string_view target : {"/bad%zz", "/bad%4", "*", "dashboard/"}) {
    EXPECT_FALSE(Request::make("GET", target, "HTTP/1.1", {}, {}, "127.0.0.1")) << target;
  }
}

TEST(RequestQuery, FirstValueRepeatedValuesAndDecoding) {
  auto r = make("GET", "/x?listing_ids=1&listing_ids=2&b=x+y%21&empty=&flag&bad=%zz&semi=a;b&c=%41");
  EXPECT_EQ(r.query("listing_ids"), "1");
  EXPECT_EQ(r.query_all("listing_ids"), (std::vector<std::string>{"1", "2"}));
  // A plus decodes to a space and %21 to an exclamation mark, so "x+y%21" reads as "x y!".
  EXPECT_EQ(r.query("b"), "x y!");
  EXPECT_EQ(r.query("c"), "A");
  // Presence depends on the name, not on the value: "empty=" and the bare "flag" both count as
  // present.
  EXPECT_TRUE(r.has_query("empty"));
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_TRUE(r.has_query("flag"));
  EXPECT_FALSE(r.has_query("bad"));   // a malformed escape drops the pair
  EXPECT_FALSE(r.has_query("semi"));  // so does a semicolon
  EXPECT_FALSE(r.has_query("missing"));
  EXPECT_TRUE(r.query_all("missing").empty());
}

TEST(RequestHeaders, NamesIgnoreLetterCase) {
  auto r = make("GET", "/", {{"X-Forwarded-For", "1.2.3.4"}, {"vary", "a"}, {"Vary", "b"}});
  EXPECT_EQ(r.header("x-forwarded-for"), "1.2.3.4");
  EXPECT_EQ(r.headers().get_all("VARY"), (std::vector<std::string>{"a", "b"}));
  // An absent header reads as an empty string, not as an error.
  EXPECT_EQ(r.header("User-Agent"), "");
}

// Holds text before the first delimiter, one name given twice (quoted and unquoted, with the
// header name in two letter cases), a file part, and a value that spans two lines. The "--XyZ"
// inside that value does not start a line, so it must stay part of the text.
constexpr std::string_view kMultipart =
    "preamble to be ignored\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"listing_ids\"\r\n"
    "\r\n"
    "1\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=listing_ids\r\n"
    "\r\n"
    "2\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"upload\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file text, not a form value\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "two\r\nlines --XyZ inside\r\n"
    "--XyZ--\r\n";

TEST(RequestForm, ReadsUrlEncodedAndMultipartBodiesOnly) {
  struct Case {
    const char* what;
    std::string method;
    std::string content_type;
    std::string body;
    // Each field name with its values in body order; an empty list means the form must not have
    // that name.
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  };
  // The media type matches in any letter case and with parameters after it. A multipart body that
  // never reaches its closing delimiter yields nothing, not even field "a", whose text is
  // complete.
  const std::vector<Case> cases = {
      {"url-encoded", "POST", "application/x-www-form-urlencoded", "record_id=42&keeper_ids=1&keeper_ids=3&sp=a+b",
       {{"record_id", {"42"}}, {"keeper_ids", {"1", "3"}}, {"sp", {"a b"}}}},
      {"url-encoded with charset", "POST", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "desirability=8",
       {{"desirability", {"8"}}}},
      {"url-encoded ignored on GET", "GET", "application/x-www-form-urlencoded", "record_id=42", {{"record_id", {}}}},
      {"multipart", "POST", "multipart/form-data; boundary=XyZ", std::string(kMultipart),
       {{"listing_ids", {"1", "2"}}, {"upload", {}}, {"note", {"two\r\nlines --XyZ inside"}}}},
      {"multipart with quoted boundary and bare line feeds", "POST", "multipart/form-data; boundary=\"XyZ\"",
       "--XyZ\nContent-Disposition: form-data; name=\"novelty\"\n\n6\n--XyZ--\n", {{"novelty", {"6"}}}},
      {"multipart without its closing delimiter", "POST", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n", {{"a", {}}}},
      {"multipart with another boundary", "POST", "multipart/form-data; boundary=Other", std::string(kMultipart),
       {{"listing_ids", {}}}},
      {"JSON body", "POST", "application/json", "{\"record_id\":\"42\"}", {{"record_id", {}}}},
      {"no content type", "POST", "", "record_id=42", {{"record_id", {}}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    // The query also carries record_id, so a form lookup that fell back to the query would return
    // "from-query" where an empty list is expected.
    auto r = make(c.method, "/x?record_id=from-query", headers, c.body);
    for (const auto& [name, values] : c.expected) {
      EXPECT_EQ(r.form_all(name), values) << c.what << ": " << name;
      EXPECT_EQ(r.form(name), values.empty() ? "" : values.front()) << c.what << ": " << name;
    }
  }
}

TEST(TrustedProxies, MatchesAddressesAndRanges) {
  auto proxies = TrustedProxies::parse(" 127.0.0.1/8, ::1 ,10.1.0.0/16,,192.168.1.7");
  ASSERT_TRUE(proxies) << proxies.error().message();
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true},    {"::1", true},          {"::ffff:127.0.0.1", true},
      {"10.1.200.3", true},       {"10.2.0.1", false},      {"192.168.1.7", true},  {"192.168.1.8", false},
      {"128.0.0.1", false},       {"::2", false},           {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies->contains(c.address), c.trusted) << c.address;

  // Host names are refused, and so is a prefix that is empty, not a number, or longer than the
  // address: 32 bits for IPv4, 128 for IPv6.
  for (std::string_view bad : {"localhost", "10.0.0.0/33", "::1/129", "1.2.3.4/x", "1.2.3.4/"}) {
    EXPECT_FALSE(TrustedProxies::parse(bad)) << bad;
  }
  // A default list trusts nobody, not even loopback.
  EXPECT_FALSE(TrustedProxies().contains("127.0.0.1"));
}

TEST(TrustedProxies, BelievesForwardingHeadersOnlyFromTrustedPeers) {
  auto proxies = *TrustedProxies::parse("127.0.0.1/8");
  struct Case {
    const char* peer;
    const char* forwarded_for;
    const char* real_ip;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "203.0.113.7, 10.0.0.1", "198.51.100.1", "10.0.0.1"},
      {"127.0.0.1", "", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "garbage", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", "garbage", "", "127.0.0.1"},
      {"127.0.0.1", " 2001:db8::1 ", "", "2001:db8::1"},
      {"203.0.113.9", "1.1.1.1", "2.2.2.2", "203.0.113.9"},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty string in a row means the header is not sent at all.
    if (*c.forwarded_for) h.add("X-Forwarded-For", c.forwarded_for);
    if (*c.real_ip) h.add("X-Real-IP", c.real_ip);
    EXPECT_EQ(proxies.client_ip(h, c.peer), c.expected) << c.peer << " / " << c.forwarded_for;
  }
}

// Each proxy appends the address it was connected from, so only the entries
// on the right were written by trusted proxies; anything left of them is
// the client's own claim.
TEST(TrustedProxies, TakesTheRightmostForwardedAddressThatIsNotATrustedProxy) {
  auto proxies = *TrustedProxies::parse("127.0.0.1/8,10.0.0.0/8,::1");
  struct Case {
    const char* what;
    std::vector<const char*> forwarded_for;  // one X-Forwarded-For field each
    const char* expected;
  } cases[] = {
      {"a forged entry left of the client", {"6.6.6.6, 203.0.113.7"}, "203.0.113.7"},
      {"trusted hops right of the client", {"6.6.6.6, 203.0.113.7, 10.0.0.2, 127.0.0.5"}, "203.0.113.7"},
      {"across fields", {"6.6.6.6", "203.0.113.7"}, "203.0.113.7"},
      {"across fields, a trusted hop in the last", {"6.6.6.6, 203.0.113.7", "10.0.0.2"}, "203.0.113.7"},
      {"every hop trusted: the leftmost", {"10.0.0.3, 10.0.0.2", "127.0.0.1"}, "10.0.0.3"},
      {"not an address left of the client", {"garbage, 203.0.113.7"}, "203.0.113.7"},
      {"not an address between trusted hops: nothing left of it", {"203.0.113.7, garbage, 10.0.0.2"}, "10.0.0.2"},
      {"empty items", {" , 203.0.113.7 ,,", ""}, "203.0.113.7"},
      {"IPv6 and a mapped trusted hop", {"2001:db8::1, ::ffff:10.0.0.2"}, "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Headers h;
    // Several fields count as one list in the order they were added, so the last field holds the
    // rightmost entries.
    for (const char* field : c.forwarded_for) h.add("X-Forwarded-For", field);
    EXPECT_EQ(proxies.client_ip(h, "127.0.0.1"), c.expected) << c.what;
  }

  // The rightmost entry is not an address: X-Real-IP, else the peer.
  Headers h;
  h.add("X-Forwarded-For", "203.0.113.7, garbage");
  EXPECT_EQ(proxies.client_ip(h, "127.0.0.1"), "127.0.0.1");
  h.add("X-Real-IP", "198.51.100.1");
  EXPECT_EQ(proxies.client_ip(h, "127.0.0.1"), "198.51.100.1");
}

}  // namespace
}  // namespace nd::http
