/*
 * Checks the CORS middleware over real HTTP requests to a test server. The fixture builds a router
 * with CORS ahead of the request logger, so the number of logged lines shows whether a request got
 * past the CORS step. A table sorts requests into four outcomes, each with its own expected
 * headers, body and log count. Separate tests cover redirects and the spelling of header names.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "middleware/cors.hpp"
#include "middleware/logger.hpp"
#include "support/http_client.hpp"

namespace nd::middleware {
namespace {

// The production chain: CORS, then the request log, then the routes.
class CorsTest : public ::testing::Test {
 protected:
  // The order of the two use() calls matters: a request that CORS answers by itself must not reach
  // the logger. Swapping them would break the log counts for preflights and refusals.
  CorsTest() {
    router.set_access_log([](std::string_view) {});
    router.use(cors(frontend_cors_policy()));
    router.use(Logger([this](std::string_view line) {
      std::lock_guard lock(mu);
      log_lines.emplace_back(line);
    }));
    router.get("/dashboard/", [](const http::Request&, http::Response& res) { res.json(200, "{}"); });
    router.post("/data/:seller", [](const http::Request&, http::Response& res) { res.json(200, "{}"); });
  }

  // Takes the lock because the logger callback may run on a server thread while the test reads the
  // count.
  std::size_t logged() {
    std::lock_guard lock(mu);
    return log_lines.size();
  }

  http::Router router;
  std::mutex mu;
  std::vector<std::string> log_lines;
};

// The headers that must be absent when a request is untouched or refused. Vary is among them, so
// even a refusal must not carry it.
constexpr const char* kCorsHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                                        "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                        "Access-Control-Max-Age", "Vary"};

TEST_F(CorsTest, PolicyCases) {
  test::TestServer server(router);
  // untouched passes through with no CORS headers, simple passes through with them, preflight is
  // answered with 204 before the logger, and refused gets an empty 403 there.
  enum Expect { untouched, simple, preflight, refused };
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::vector<std::string> headers;
    int status;
    Expect expect;
  };
  // The client names the server as 127.0.0.1:<port> in Host.
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  // Allowed origins are compared as exact text: another scheme, port or letter case, or a trailing
  // slash, leads to 403. A 404 for an allowed origin still carries the headers, since the
  // middleware also runs for unmatched paths. A preflight succeeds for an unknown path and for a
  // method outside the allowed list, because the policy's answer is fixed.
  const std::vector<Case> cases = {
      {"no origin", "GET", "/dashboard/", {}, 200, untouched},
      {"no origin, OPTIONS", "OPTIONS", "/dashboard/", {}, 404, untouched},
      {"same origin over http", "GET", "/dashboard/", {"Origin: http://" + self}, 200, untouched},
      {"same origin over https", "GET", "/dashboard/", {"Origin: https://" + self}, 200,
       untouched},
      {"allowed origin 3000", "GET", "/dashboard/", {"Origin: http://localhost:3000"}, 200, simple},
      {"allowed origin 5173", "POST", "/data/someone", {"Origin: http://localhost:5173"}, 200, simple},
      {"allowed origin 5174, unknown path", "GET", "/nothing", {"Origin: http://localhost:5174"}, 404, simple},
      {"preflight to a seller path", "OPTIONS", "/data/any-seller-at-all",
       {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"}, 204, preflight},
      {"preflight asking for anything", "OPTIONS", "/nothing",
       {"Origin: http://localhost:3000", "Access-Control-Request-Method: TRACE",
        "Access-Control-Request-Headers: X-Whatever"},
       204, preflight},
      {"other port on this host", "GET", "/dashboard/", {"Origin: http://localhost:8080"}, 403, refused},
      {"other port, preflight", "OPTIONS", "/data/x", {"Origin: http://localhost:8080"}, 403, refused},
      {"https variant", "GET", "/dashboard/", {"Origin: https://localhost:5173"}, 403, refused},
      {"trailing slash", "GET", "/dashboard/", {"Origin: http://localhost:5173/"}, 403, refused},
      {"other letter case", "GET", "/dashboard/", {"Origin: http://LOCALHOST:5173"}, 403, refused},
      {"loopback address", "GET", "/dashboard/", {"Origin: http://127.0.0.1:5173"}, 403, refused},
      {"null origin", "GET", "/dashboard/", {"Origin: null"}, 403, refused},
      {"extension", "GET", "/dashboard/", {"Origin: chrome-extension://abcdef"}, 403, refused},
      {"file", "GET", "/dashboard/", {"Origin: file://"}, 403, refused},
  };
  for (const auto& c : cases) {
    // The log keeps growing over the whole table, so each row is judged by the difference from
    // this count.
    std::size_t before = logged();
    auto reply = test::request(server.port(), c.method, c.target, c.headers);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reply.status, c.status);
    std::string origin;
    for (const auto& h : c.headers) {
      // 8 is the length of "Origin: ", which leaves the bare value that the reply must echo.
      if (h.starts_with("Origin: ")) origin = h.substr(8);
    }
    switch (c.expect) {
      case untouched:
        for (const char* name : kCorsHeaders) EXPECT_FALSE(reply.has_header(name)) << name;
        EXPECT_EQ(logged(), before + 1);
        break;
      case simple:
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
        // An ordinary reply varies by Origin alone; a preflight must also list the two request
        // headers that browsers send with it.
        EXPECT_EQ(reply.header_all("Vary"), std::vector<std::string>{"Origin"});
        EXPECT_FALSE(reply.has_header("Access-Control-Allow-Methods"));
        EXPECT_EQ(logged(), before + 1);
        break;
      case preflight:
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(reply.header("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers"),
                  "Origin,Content-Length,Content-Type,Authorization,X-Requested-With,X-Csrf-Token");
        // The value is in seconds: 43200 is 12 hours.
        EXPECT_EQ(reply.header("Access-Control-Max-Age"), "43200");
        EXPECT_EQ(reply.header_all("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                                      "Access-Control-Request-Headers"}));
        // This header is not in kCorsHeaders, so its absence is checked here by itself.
        EXPECT_FALSE(reply.has_header("Access-Control-Expose-Headers"));
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(logged(), before);
        break;
      case refused:
        EXPECT_EQ(reply.body, "");
        for (const char* name : kCorsHeaders) EXPECT_FALSE(reply.has_header(name)) << name;
        EXPECT_EQ(logged(), before);
        break;
    }
  }
}

// The route is registered as "/dashboard/", so "/dashboard" is redirected. The redirect is sent
// without running the middleware, hence no CORS headers and no log line even for an allowed
// origin.
TEST_F(CorsTest, RedirectsCarryNoCorsHeaders) {
  test::TestServer server(router);
  auto reply = test::request(server.port(), "GET", "/dashboard", {"Origin: http://localhost:5173"});
  EXPECT_EQ(reply.status, 301);
  EXPECT_FALSE(reply.has_header("Access-Control-Allow-Origin"));
  EXPECT_EQ(logged(), 0u);
}

// The first letter and each letter after a hyphen become upper case and the rest lower case, so
// CSRF turns into Csrf.
TEST(CanonicalHeaderKey, CapitalisesEachWord) {
  EXPECT_EQ(canonical_header_key("X-CSRF-Token"), "X-Csrf-Token");
  EXPECT_EQ(canonical_header_key("content-length"), "Content-Length");
  EXPECT_EQ(canonical_header_key("ORIGIN"), "Origin");
}

}  // namespace
}  // namespace nd::middleware
