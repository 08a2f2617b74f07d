/*
 * Runs a router behind a test server and checks what a client gets back: matched routes, slash
 * redirects, failures, log lines and values carried from cost rule to handler. The fixture
 * registers routes that echo their name and parameters, plus one middleware that counts its runs
 * and marks the response, so a test can tell whether a request went through the chain. Tests that
 * add routes or replace the log do so before they start their server. The setup test at the end
 * needs no server, since bad routes are refused at registration.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "http/router.hpp"
#include "support/http_client.hpp"

namespace nd::http {
namespace {

using test::request;

// Each route answers with its name and its parameters.
Handler echo(std::string name) {
  // The name is captured by value because the handler outlives this call. A parameter the route
  // does not have prints as empty, as in "dashboard seller= id=".
  return [name](const Request& req, Response& res) {
    res.text(200, name + " seller=" + req.param("seller") + " id=" + req.param("id"));
  };
}

// gtest builds a new fixture for each test, so the counter starts at zero and a route added in one
// test is unknown to the others.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Discards the log lines; the access log test installs its own sink instead.
    router.set_access_log([](std::string_view) {});
    // The header is set before next() hands control on, so it is already there whether a handler
    // or the 404 reply follows.
    router.use([this](const Request&, Response& res, const Next& next) {
      ++middleware_runs;
      res.headers().set("X-Chain", "passed");
      next();
    });
    // Some patterns end in a slash and some do not, which lets the redirect test go in both
    // directions.
    router.get("/dashboard/", echo("dashboard"));
    router.post("/api/refresh-record-of-the-day/", echo("refresh"));
    router.get("/records/seller/:seller/", echo("records"));
    router.post("/data/:seller", echo("data"));
    router.post("/vote-record-of-the-day/:id/", echo("vote"));
    router.get("/export-listings", echo("export"));
    router.get("/items/:id", echo("item"));
    // Registered after the pattern that also fits this path, so the test fails if the first
    // registered route simply wins: a fixed segment must beat a parameter.
    router.get("/items/special", echo("special"));
  }

  Router router;
  // Atomic because the middleware runs on the server's threads while the test thread reads and
  // resets the count.
  std::atomic<int> middleware_runs{0};
};

TEST_F(RouterTest, MatchesMethodsPathsAndParameters) {
  test::TestServer server(router);
  // Parameters arrive decoded: caf%C3%A9 comes back as the raw bytes C3 A9. A known path asked for
  // with another method gets the same 404 as an unknown path, not a 405.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/dashboard/", 200, "dashboard seller= id="},
      {"GET", "/dashboard/?force_refresh=1", 200, "dashboard seller= id="},
      {"GET", "/records/seller/vinyl_shop/", 200, "records seller=vinyl_shop id="},
      {"GET", "/records/seller/Some%20One/", 200, "records seller=Some One id="},
      {"GET", "/records/seller/caf%C3%A9/", 200, "records seller=caf\xC3\xA9 id="},
      // An escaped slash is decoded before matching, so the name spans two
      // segments and no route takes it.
      {"GET", "/records/seller/a%2Fb/", 404, "404 page not found"},
      // An empty segment is still a segment; the operation sees no name.
      {"GET", "/records/seller//", 200, "records seller= id="},
      {"POST", "/data/Mixed.Case-Seller", 200, "data seller=Mixed.Case-Seller id="},
      {"POST", "/vote-record-of-the-day/17/", 200, "vote seller= id=17"},
      {"GET", "/items/special", 200, "special seller= id="},
      {"GET", "/items/other", 200, "item seller= id=other"},
      // Known paths with another method, and unknown paths.
      {"POST", "/dashboard/", 404, "404 page not found"},
      {"GET", "/data/someone", 404, "404 page not found"},
      {"DELETE", "/export-listings", 404, "404 page not found"},
      {"GET", "/nothing/here", 404, "404 page not found"},
      {"GET", "/", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto reply = request(server.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    // Matched or not, the request went through the middleware chain.
    EXPECT_EQ(reply.header("X-Chain"), "passed") << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(reply.header("Content-Type"), "text/plain");
    }
  }
}

TEST_F(RouterTest, RedirectsToTheRegisteredSlashFormBeforeAnyMiddleware) {
  test::TestServer server(router);
  // GET gets 301, but POST gets 307, which obliges the client to repeat the method and body; after
  // a 301 many clients would switch to GET. The location keeps the target's escapes and query, so
  // %20 is not decoded on the way.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/dashboard", 301, "/dashboard/"},
      {"GET", "/dashboard?force_refresh=1", 301, "/dashboard/?force_refresh=1"},
      {"POST", "/api/refresh-record-of-the-day", 307, "/api/refresh-record-of-the-day/"},
      {"GET", "/records/seller/Some%20One", 301, "/records/seller/Some%20One/"},
      {"POST", "/data/abc/", 307, "/data/abc"},
      {"POST", "/vote-record-of-the-day/5", 307, "/vote-record-of-the-day/5/"},
      {"GET", "/export-listings/", 301, "/export-listings"},
      {"PUT", "/dashboard", 404, ""},  // no PUT route either way
  };
  for (const auto& c : cases) {
    // The count adds up over the requests of one test, so each case starts again from zero.
    middleware_runs = 0;
    auto reply = request(server.port(), c.method, c.target, {"Origin: http://localhost:5173"});
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.header("Location"), c.location) << c.method << " " << c.target;
    // The PUT case finds no route in either slash form, so it is no redirect and takes the
    // ordinary 404 path through the chain.
    if (c.status != 404) {
      EXPECT_EQ(middleware_runs, 0) << c.target;
      EXPECT_FALSE(reply.has_header("X-Chain")) << c.target;
    }
  }
}

TEST_F(RouterTest, FailureGuardAnswers500AndTheServerGoesOn) {
  // The reply is still unset at the throw, so the guard supplies the 500 with an empty body, yet
  // headers set earlier stay.
  router.get("/boom", [](const Request&, Response& res) {
    res.headers().set("X-Before", "kept");
    throw std::runtime_error("handler exploded");
  });
  // An int is not a std::exception, so a guard that caught only that type would miss it.
  router.get("/boom-int", [](const Request&, Response&) { throw 42; });
  router.get("/boom-after-reply", [](const Request&, Response& res) {
    res.json(200, "{\"ok\":true}");
    throw std::runtime_error("late failure");
  });
  test::TestServer server(router);

  auto reply = request(server.port(), "GET", "/boom");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(reply.header("X-Before"), "kept");

  EXPECT_EQ(request(server.port(), "GET", "/boom-int").status, 500);

  // A reply chosen before the failure is what the client gets.
  reply = request(server.port(), "GET", "/boom-after-reply");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true}");

  // An ordinary request after three failed handlers shows that the server is still serving.
  EXPECT_EQ(request(server.port(), "GET", "/dashboard/").status, 200);
}

TEST_F(RouterTest, AccessLogWritesOneLinePerRequestThatReachesTheChain) {
  // The mutex and the vector are declared before the server and so are destroyed after it; the
  // sink refers to both from the server's threads.
  std::mutex mu;
  std::vector<std::string> lines;
  router.set_access_log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  test::TestServer server(router);
  request(server.port(), "GET", "/dashboard/?a=1");
  request(server.port(), "GET", "/dashboard");  // redirected: no line
  request(server.port(), "GET", "/missing");
  // A quote in the target cannot end the quoted path early.
  test::Connection forged(server.port());
  // Sent as raw bytes so that the quote reaches the server unescaped.
  forged.send("GET /x\"|fake HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  forged.read_all();

  std::lock_guard lock(mu);
  // Four requests give three lines because the redirect is answered before the chain. This has to
  // be an ASSERT, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  // The quote is logged with a backslash before it, so the path field ends only at the closing
  // quote after "fake".
  EXPECT_NE(lines[2].find("\"/x\\\"|fake\""), std::string::npos) << lines[2];
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
  // The method is padded with blanks to a fixed width, and the logged target includes its query.
  EXPECT_NE(lines[0].find("GET     \"/dashboard/?a=1\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("| 404 |"), std::string::npos) << lines[1];
}

// What a cost rule works out from a request on the I/O thread reaches the
// handler on its worker without being worked out again.
TEST_F(RouterTest, TheHandlerReadsWhatTheCostRuleDerived) {
  std::atomic<int> parses{0};
  // The inner lambda runs only when the request holds no derived string yet; later calls for the
  // same request return the stored one. The cost rule and the handler must both go through this
  // helper to share it.
  const auto parsed_q = [&parses](const Request& req) -> const std::string& {
    return req.derived<std::string>([&] {
      ++parses;
      return "q=" + req.query("q");
    });
  };
  RouteOptions options;
  // An empty q derives "q=" and is cheap, while "ab" and "zz" are expensive, so the loop covers
  // both costs.
  options.cost = [&](const Request& req) { return parsed_q(req) == "q=" ? Cost::cheap : Cost::expensive; };
  router.get("/search", [&](const Request& req, Response& res) { res.text(200, parsed_q(req)); }, options);
  test::TestServer server(router);

  for (const char* q : {"", "ab", "zz"}) {
    const int before = parses.load();
    auto reply = request(server.port(), "GET", std::string("/search?q=") + q);
    EXPECT_EQ(reply.body, std::string("q=") + q);
    // The helper is called twice per request, once by the rule and once by the handler, but the
    // count may rise by only one. Two would mean the value was lost in between.
    EXPECT_EQ(parses.load() - before, 1) << q;
  }
}

TEST(RouterSetup, RejectsDuplicateRoutes) {
  Router router;
  router.get("/a/", [](const Request&, Response&) {});
  router.post("/a/", [](const Request&, Response&) {});
  // The same path under another method is a separate route, so only the second GET is a duplicate.
  // A pattern must also begin with a slash.
  EXPECT_THROW(router.get("/a/", [](const Request&, Response&) {}), std::logic_error);
  EXPECT_THROW(router.get("relative", [](const Request&, Response&) {}), std::logic_error);
}

}  // namespace
}  // namespace nd::http
