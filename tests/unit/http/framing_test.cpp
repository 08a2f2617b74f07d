// Request framing the parser lets through but that must not be served as
// sent: each case once broke the connection or let the rest of the bytes be
// read as a second request.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/trusted_proxies.hpp"
#include "support/http_client.hpp"

namespace nd::http {
namespace {

// Builds a router that counts handler runs in served, which must outlive it because the handlers
// keep the pointer. The POST handler echoes the body, so a test can see what was left after the
// chunk framing was removed. The access log is replaced by one that does nothing.
Router echo_router(int* served) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.add("GET", "/hello", [served](const Request&, Response& res) {
    ++*served;
    res.text(200, "hello");
  });
  router.add("POST", "/hello", [served](const Request& req, Response& res) {
    ++*served;
    res.text(200, "body=" + req.body());
  });
  return router;
}

// A request wrapped in a chunk: served as a second request whenever the
// body is framed by its Content-Length instead.
std::string chunk_wrapping_a_request() {
  std::string inner = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
}

TEST(RequestFraming, RefusesWhatCannotBeFramedAndCloses) {
  const std::string smuggled = chunk_wrapping_a_request();
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      // The body's end is unknown; what follows must not become a request.
      {"transfer coding other than chunked",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"chunked not the last coding",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"chunked then another field",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400},
      // Framed one way here and another by a proxy that reads the other
      // field, or only the first "chunked".
      {"chunked twice, with a Content-Length",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n\r\n" +
           smuggled,
       400},
      {"chunked twice around another coding, with a Content-Length",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, x, chunked\r\nContent-Length: 4\r\n\r\n" +
           smuggled,
       400},
      {"chunked twice", "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled,
       400},
      {"chunked in two fields",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
           smuggled,
       400},
      {"Content-Length before a Transfer-Encoding",
       "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       400},
      {"Content-Length after a Transfer-Encoding",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + smuggled,
       400},
      // The body would reach the handler still encoded.
      {"a coding before chunked",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + smuggled, 501},
      {"a coding before chunked, in its own field",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           smuggled,
       501},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"trailer over the header limit",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Long: " +
           std::string(16 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    int served = 0;
    Router router = echo_router(&served);
    test::TestServer server(router);
    test::Connection conn(server.port());
    conn.send(c.bytes);
    std::string raw = conn.read_all();  // the server closes the connection
    auto reply = test::parse_reply(raw);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << raw;
    EXPECT_EQ(reply.header("Connection"), "close") << c.what;
    EXPECT_EQ(served, 0) << c.what;
  }
}

TEST(RequestFraming, AcceptsWhatRfc9112Allows) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string body;
  } cases[] = {
      {"blank lines before the request line", "\r\n\r\n\nGET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       "hello"},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\n\r\n", "hello"},
      {"chunked as the last of several codings, any case",
       "POST /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "2\r\nab\r\n0\r\nX-Trailer: 1\r\n\r\n",
       "body=ab"},
  };
  // The requests either ask for the connection to be closed or use HTTP/1.0, where that is the
  // default, so reading to the end finishes here too.
  for (const auto& c : cases) {
    int served = 0;
    Router router = echo_router(&served);
    test::TestServer server(router);
    test::Connection conn(server.port());
    conn.send(c.bytes);
    auto reply = test::parse_reply(conn.read_all());
    EXPECT_EQ(reply.status, 200) << c.what;
    EXPECT_EQ(reply.body, c.body) << c.what;
  }

  // Blank lines between kept-alive requests, arriving in pieces.
  int served = 0;
  Router router = echo_router(&served);
  test::TestServer server(router);
  test::Connection conn(server.port());
  // The send ends in the middle of a blank line: its \r arrives now and its \n only with the next
  // piece, so the parser has to cope with a line end split across reads.
  conn.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n\r");
  // Reads just one reply, as the connection stays open for the second request.
  EXPECT_EQ(conn.read_reply().body, "hello");
  conn.send("\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(conn.read_reply().body, "hello");
}

// RFC 9112 §6.1: an HTTP/1.0 request with a Transfer-Encoding is served,
// but nothing after it on the connection is.
TEST(RequestFraming, ClosesAfterHttp10WithTransferEncoding) {
  int served = 0;
  Router router = echo_router(&served);
  test::TestServer server(router);
  test::Connection conn(server.port());
  conn.send(
      "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
      "GET /hello HTTP/1.0\r\n\r\n");
  std::string raw = conn.read_all();
  auto reply = test::parse_reply(raw);
  EXPECT_EQ(reply.status, 200) << raw;
  EXPECT_EQ(reply.body, "body=ab") << raw;
  EXPECT_EQ(raw.find("HTTP/1.", 1), std::string::npos) << raw;
  EXPECT_EQ(served, 1);
}

// A chunked body's trailer fields come after the request was judged; none
// of them may pass for a header field: not the body's type, the origin
// that CORS decides on, the agent that is logged, a forwarded address nor
// the connection's fate.
TEST(RequestFraming, TrailerFieldsAreNotHeaderFields) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.set_trusted_proxies(*TrustedProxies::parse("127.0.0.1/8"));
  router.add("POST", "/seen", [](const Request& req, Response& res) {
    res.text(200, fmt::format("type={} origin={} agent={} forwarded={} trailer={} client={}", req.header("Content-Type"),
                              req.header("Origin"), req.header("User-Agent"), req.header("X-Forwarded-For"),
                              req.header("X-Trailer"), req.client_ip()));
  });
  router.add("GET", "/seen", [](const Request&, Response& res) { res.text(200, "again"); });
  test::TestServer server(router);
  test::Connection conn(server.port());
  conn.send(
      "POST /seen HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\nUser-Agent: head-agent\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n"
      "Content-Type: application/json\r\nOrigin: http://elsewhere.example\r\nUser-Agent: trailer-agent\r\n"
      "X-Forwarded-For: 6.6.6.6\r\nX-Trailer: 1\r\nConnection: close\r\n\r\n");
  auto reply = conn.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "type=text/plain origin= agent=head-agent forwarded= trailer= client=127.0.0.1");
  EXPECT_NE(reply.header("Connection"), "close");
  conn.send("GET /seen HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::parse_reply(conn.read_all()).body, "again");
}

}  // namespace
}  // namespace nd::http
