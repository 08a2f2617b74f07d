/*
 * Checks the request log line both by itself and as a running server produces it. The format test
 * hands hand-built requests and replies straight to format_request_line with a fixed finish time
 * and duration, so the whole line can be compared. The other tests install Logger as middleware on
 * a router, collect its lines through a callback and send real requests over loopback. The
 * callback and the test body share the collected lines, so both take the same mutex.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "core/timestamp.hpp"
#include "http/trusted_proxies.hpp"
#include "middleware/logger.hpp"
#include "support/http_client.hpp"

namespace nd::middleware {
namespace {

using namespace std::chrono_literals;

// The agent is a list so that a request with no User-Agent header can be built too; that one logs
// as an empty pair of quotes. The result of Request::make is dereferenced unchecked, so the target
// has to be one it accepts.
http::Request make(std::string method, std::string_view target, std::vector<std::string> agent = {}) {
  http::Headers headers;
  for (const auto& a : agent) headers.add("User-Agent", a);
  return *http::Request::make(std::move(method), target, "HTTP/1.1", std::move(headers), {}, "10.1.2.3");
}

TEST(RequestLine, Format) {
  const auto finished = std::chrono::system_clock::time_point(1719826215s);
  // The expected stamp comes from the same local-time function, so the test holds in whatever time
  // zone it runs.
  const std::string when = rfc1123_local(finished);

  http::Response ok;
  ok.json(200, "{}");
  EXPECT_EQ(format_request_line(make("GET", "/search/results/?q=a%20b&page=2", {"Mozilla/5.0 (X11)"}), ok, finished,
                              1500us),
            "10.1.2.3 - [" + when + "] \"GET /search/results/?q=a%20b&page=2 HTTP/1.1 200 1.5ms \"Mozilla/5.0 (X11)\" \"");

  http::Response failed;
  failed.json(500, "");
  failed.record_error("json: unsupported value: NaN");
  failed.record_error("write: broken pipe");
  // A bare "?" with no query after it is dropped from the logged path, 62500ms prints as 1m2.5s,
  // and the two recorded errors are joined by "; " in the order they were recorded.
  EXPECT_EQ(format_request_line(make("POST", "/vote-record-of-the-day/3/?"), failed, finished, 62500ms),
            "10.1.2.3 - [" + when +
                "] \"POST /vote-record-of-the-day/3/ HTTP/1.1 500 1m2.5s \"\" json: unsupported value: NaN; write: "
                "broken pipe\"");

  // The path is printed as sent, so an encoded line break stays encoded.
  http::Response missing;
  missing.text(404, "404 page not found");
  EXPECT_EQ(format_request_line(make("GET", "/a%0Ab"), missing, finished, 800ns),
            "10.1.2.3 - [" + when + "] \"GET /a%0Ab HTTP/1.1 404 800ns \"\" \"");

  // Quotes, backslashes and control characters a client sent are escaped,
  // so the fields that follow cannot be forged.
  EXPECT_EQ(format_request_line(make("GET", "/a\"b", {"x\" 200 1ms \"\\\r\n\x7f"}), missing, finished, 800ns),
            "10.1.2.3 - [" + when + "] \"GET /a\\\"b HTTP/1.1 404 800ns \"x\\\" 200 1ms \\\"\\\\\\x0d\\x0a\\x7f\" \"");
}

// Through the server: the client address follows the trusted-proxy setting.
TEST(RequestLine, ClientAddressBelievesOnlyTrustedProxies) {
  struct Case {
    const char* trusted;
    std::vector<std::string> headers;
    const char* client;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1/8,10.0.0.0/8", {"X-Forwarded-For: 203.0.113.7, 10.0.0.1", "X-Real-IP: 198.51.100.1"}, "203.0.113.7"},
      {"127.0.0.1/8", {"X-Forwarded-For: 6.6.6.6, 203.0.113.7", "X-Forwarded-For: 127.0.0.2"}, "203.0.113.7"},
      {"127.0.0.1/8", {"X-Real-IP: 198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1/8", {}, "127.0.0.1"},
      {"10.0.0.0/8", {"X-Forwarded-For: 203.0.113.7", "X-Real-IP: 198.51.100.1"}, "127.0.0.1"},
      {"", {"X-Forwarded-For: 203.0.113.7"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::vector<std::string> lines;
    http::Router router;
    router.set_access_log([](std::string_view) {});
    router.set_trusted_proxies(*http::TrustedProxies::parse(c.trusted));
    router.use(Logger([&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }));
    router.get("/x", [](const http::Request&, http::Response& res) { res.text(200, "x"); });
    test::TestServer server(router);
    test::request(server.port(), "GET", "/x?y=1", c.headers);

    // Declared after the server, so the lock is released before the server is torn down.
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u) << c.trusted;
    EXPECT_TRUE(lines[0].starts_with(std::string(c.client) + " - [")) << c.trusted << ": " << lines[0];
    EXPECT_NE(lines[0].find("] \"GET /x?y=1 HTTP/1.1 200 "), std::string::npos) << lines[0];
  }
}

TEST(RequestLine, NoLineWhenTheHandlerFails) {
  std::mutex mu;
  std::vector<std::string> lines;
  http::Router router;
  router.set_access_log([](std::string_view) {});
  router.use(Logger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  // The exception passes through Logger before it can write its line, yet the client still gets a
  // 500.
  router.get("/boom", [](const http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  test::TestServer server(router);
  EXPECT_EQ(test::request(server.port(), "GET", "/boom").status, 500);
  EXPECT_EQ(test::request(server.port(), "GET", "/missing").status, 404);

  std::lock_guard lock(mu);
  // The unrouted request does pass through the middleware, so the single line must be its 404.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"GET /missing HTTP/1.1 404 "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace nd::middleware
