// Request framing the parser lets through but that must not be served as
// sent: each case once broke the connection or let the rest of the bytes be
// read as a second request.

#include <string>

#include <gtest/gtest.h>

#include "http/router.hpp"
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

// Each case must get an error status, a closed connection and no handler run. Closing matters
// because, once the end of a request is in doubt, the server cannot tell where the next one would
// begin.
TEST(RequestFraming, RefusesWhatCannotBeFramedAndCloses) {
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
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"trailer over the header limit",
       "POST /hello HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Long: " +
           std::string(16 * 1024, 'a') + "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    int served = 0;
    // Each case gets its own router, server and connection, so no leftover bytes or counts carry
    // over. They are destroyed in reverse order, which stops the server from outliving the router
    // it was given.
    Router router = echo_router(&served);
    test::TestServer server(router);
    test::Connection conn(server.port());
    conn.send(c.bytes);
    // A server that answered but kept the connection open would not let this read finish.
    std::string raw = conn.read_all();  // the server closes the connection
    auto reply = test::parse_reply(raw);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << raw;
    EXPECT_EQ(reply.header("Connection"), "close") << c.what;
    // In the first case the GET after the refused POST would raise this to 1. In the trailer case
    // the body is already complete when the limit is passed, so a zero also shows that the handler
    // waits for the end of the trailer.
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

}  // namespace
}  // namespace nd::http
