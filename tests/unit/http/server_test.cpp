#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"
#include "support/thread_state.hpp"

namespace nd::http {
namespace {

using test::Connection;
using test::Gate;
using test::request;

// The access log is discarded. /form writes its entries in order as name=value; and then the
// query's "a", so that one string shows decoding, order, repeated names and the separation of form
// and query.
Router quiet_router() {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  router.post("/form", [](const Request& req, Response& res) {
    std::string out;
    for (const auto& [name, value] : req.form_values().entries()) out += name + "=" + value + ";";
    res.text(200, out + " query=" + req.query("a"));
  });
  return router;
}

TEST(ServerTest, StreamsTheBodyWhileTheProducerWrites) {
  Gate gate;
  Router router = quiet_router();
  router.get("/export", [&gate](const Request&, Response& res) {
    res.headers().set("Content-Type", "text/csv");
    res.headers().set("Content-Disposition", "attachment; filename=listings_export.csv");
    res.stream(200, [&gate](BodyWriter& out) {
      out.write("Artist,Title\n");
      gate.wait();  // the client must have the first piece by now
      for (int i = 0; i < 3; ++i) out.write(fmt::format("artist {},title {}\n", i, i));
    });
  });
  test::TestServer server(router);

  Connection c(server.port());
  c.send("GET /export HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The producer is still held at the gate here. A server that collected the whole body before
  // sending would leave this read and the producer waiting for each other.
  std::string early = c.read_until("Artist,Title\n");
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos) << early;
  gate.open();
  auto reply = test::parse_reply(c.read_all());  // everything, the early piece included
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/csv");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=listings_export.csv");
  // The length is unknown when the headers go out, so the body must be framed by chunks instead.
  EXPECT_FALSE(reply.has_header("Content-Length"));
  EXPECT_EQ(reply.body, "Artist,Title\nartist 0,title 0\nartist 1,title 1\nartist 2,title 2\n");
}

// With a gather size the pieces leave in sends of at least that size, one
// chunk each, and what is left when the producer returns goes last.
TEST(ServerTest, GatheredPiecesLeaveInLargerChunks) {
  // Each piece has its own letter, so a lost, repeated or misplaced piece shows in the comparison.
  std::string expected;
  for (int i = 0; i < 9; ++i) expected += std::string(1000, static_cast<char>('a' + i));
  Router router = quiet_router();
  router.get("/export", [](const Request&, Response& res) {
    // With a gather size of 4096, four pieces make 4000 bytes and are held back; the fifth brings
    // 5000, which leave as one chunk (1388 in hex). The other four, 4000 bytes or fa0, never reach
    // the limit and go out when the producer returns.
    res.stream(
        200,
        [](BodyWriter& out) {
          for (int i = 0; i < 9; ++i) out.write(std::string(1000, static_cast<char>('a' + i)));
        },
        4096);
  });
  test::TestServer server(router);
  // HTTP/1.0 has no chunked encoding, so for that version only the joined body is compared.
  for (const char* version : {"1.1", "1.0"}) {
    Connection c(server.port());
    c.send(fmt::format("GET /export HTTP/{}\r\nHost: t\r\nConnection: close\r\n\r\n", version));
    const std::string raw = c.read_all();
    EXPECT_EQ(test::parse_reply(raw).body, expected) << version;
    if (std::string_view(version) == "1.1") {
      EXPECT_NE(raw.find("\r\n1388\r\n"), std::string::npos) << "five pieces in one chunk";  // 5000 bytes
      EXPECT_NE(raw.find("\r\nfa0\r\n"), std::string::npos) << "the last four at the end";     // 4000 bytes
      // 3e8 is 1000 in hex, the size of one piece. The body consists of the letters a to i, so it
      // cannot cause a match itself.
      EXPECT_EQ(raw.find("3e8\r\n"), std::string::npos) << "no chunk of a single piece";
    }
  }
}

// The end of a streamed body goes out either by itself (the producer
// returned after its last chunk was sent) or in one write with the last
// chunk (gathered until the end); either way the connection stays usable
// for the next request.
TEST(ServerTest, StreamedRepliesEndSoThatTheConnectionServesTheNext) {
  Gate gate;
  Router router = quiet_router();
  router.get("/pieces", [&gate](const Request&, Response& res) {
    res.stream(200, [&gate](BodyWriter& out) {
      out.write("a,b\n");
      gate.wait();  // the piece has been sent before the body ends
    });
  });
  router.get("/gathered", [](const Request&, Response& res) {
    res.stream(
        200,
        [](BodyWriter& out) {
          for (int i = 0; i < 3; ++i) out.write(fmt::format("{},{}\n", i, i));
        },
        1 << 20);
  });
  test::TestServer server(router);
  Connection c(server.port());
  c.send("GET /pieces HTTP/1.1\r\nHost: t\r\n\r\n");
  c.read_until("a,b\n");
  gate.open();
  EXPECT_EQ(c.read_reply().body, "a,b\n");
  for (int round = 0; round < 2; ++round) {
    c.send("GET /gathered HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string raw = c.read_until("\r\n0\r\n\r\n");
    EXPECT_NE(raw.find("\r\n0,0\n1,1\n2,2\n\r\n0\r\n\r\n"), std::string::npos) << "one chunk, then the end";
    EXPECT_EQ(c.read_reply().body, "0,0\n1,1\n2,2\n") << round;
  }
  c.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "hello");
}

// The server's end of the connection, found among this process's open
// descriptors (the server runs in the test): the connected socket bound to
// `port`.
int server_socket_on(unsigned short port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    size = sizeof peer;
    if (ntohs(local.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) return fd;
  }
  return -1;
}

// A streamed body leaves in pieces after its head; with Nagle's algorithm
// the short tail of each piece waited for the client's (possibly delayed)
// acknowledgement of the one before.
TEST(ServerTest, StreamedRepliesAreSentWithoutNagleDelay) {
  Gate gate;
  Router router = quiet_router();
  router.get("/export", [&gate](const Request&, Response& res) {
    res.stream(200, [&gate](BodyWriter& out) {
      out.write("a,b\n");
      gate.wait();
    });
  });
  test::TestServer server(router);
  Connection c(server.port());
  c.send("GET /export HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  c.read_until("a,b\n");
  const int fd = server_socket_on(server.port());
  ASSERT_GE(fd, 0);
  int no_delay = 0;
  socklen_t size = sizeof no_delay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
  EXPECT_NE(no_delay, 0);
  gate.open();
  EXPECT_EQ(test::parse_reply(c.read_all()).body, "a,b\n");
}

TEST(ServerTest, StreamsToHttp10ClientsUntilClose) {
  Router router = quiet_router();
  router.get("/export", [](const Request&, Response& res) {
    res.stream(200, [](BodyWriter& out) {
      out.write("a,b\n");
      out.write("1,2\n");
    });
  });
  test::TestServer server(router);
  Connection c(server.port());
  // The request does not ask for the connection to be closed. The server has to do so anyway,
  // since the close is what marks the end of the body for this client.
  c.send("GET /export HTTP/1.0\r\n\r\n");
  auto reply = test::parse_reply(c.read_all());
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.has_header("Transfer-Encoding"));
  EXPECT_EQ(reply.body, "a,b\n1,2\n");
}

TEST(ServerTest, ProducerLearnsThatTheClientLeftAndTheServerGoesOn) {
  Gate client_gone;
  // Guards the two flags below, which the producer writes and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool saw_failure = false;
  Router router = quiet_router();
  router.get("/export", [&](const Request&, Response& res) {
    res.stream(200, [&](BodyWriter& out) {
      out.write("first\n");
      client_gone.wait();
      bool failed = false;
      std::string piece(4096, 'x');
      // Writes may still succeed for a while after the client has gone, because the system buffers
      // them. The loop therefore goes on until one fails, and gives up after 4000 pieces of 4096
      // bytes, about 16 MB, if none does.
      for (int i = 0; i < 4000 && !failed; ++i) failed = !out.write(piece);
      std::lock_guard lock(mu);
      // A failure must last: a further write after the failed one has to fail as well.
      saw_failure = failed && !out.write("after");
      finished = true;
      cv.notify_all();
    });
  });
  test::TestServer server(router);
  {
    // The inner block closes the connection at its end. Reading the first piece beforehand makes
    // sure that the producer was already running when the client left.
    Connection c(server.port());
    c.send("GET /export HTTP/1.1\r\nHost: t\r\n\r\n");
    c.read_until("first\n");
  }
  client_gone.open();
  {
    std::unique_lock lock(mu);
    // The predicate covers a producer that finished before this wait began, when its notification
    // would otherwise be missed.
    cv.wait(lock, [&] { return finished; });
    EXPECT_TRUE(saw_failure);
  }
  EXPECT_EQ(request(server.port(), "GET", "/hello").body, "hello");
}

TEST(ServerTest, BlockedHandlersDoNotHoldUpOtherRequests) {
  Gate gate;
  Router router = quiet_router();
  router.post("/slow", [&gate](const Request&, Response& res) {
    gate.wait();
    res.text(200, "slow done");
  });
  ServerOptions options;
  // With a single I/O thread, a handler run on that thread would block everything at the first
  // /slow, and the wait for four entered handlers would never end.
  options.io_threads = 1;
  test::TestServer server(router, options);

  constexpr int kBlocked = 4;
  std::vector<std::thread> slow;
  // Sized in advance so that each thread writes its own element without a lock. The strings are
  // read only after the threads are joined.
  std::vector<std::string> slow_bodies(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    slow.emplace_back([&, i] { slow_bodies[i] = request(server.port(), "POST", "/slow").body; });
  }
  gate.wait_for_entered(kBlocked);
  // These must be answered while the gate is still shut and all four slow handlers are waiting.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(request(server.port(), "GET", "/hello").body, "hello");
  gate.open();
  for (auto& t : slow) t.join();
  for (const auto& body : slow_bodies) EXPECT_EQ(body, "slow done");
}

TEST(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Router router = quiet_router();
  router.get("/n", [](const Request& req, Response& res) { res.text(200, "n=" + req.query("n")); });
  test::TestServer server(router);
  Connection c(server.port());
  // Both requests leave in one send, so the second can reach the server before the first is
  // answered. The replies must still come in the order of the requests.
  c.send("GET /n?n=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /n?n=2 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "n=1");
  EXPECT_EQ(c.read_reply().body, "n=2");
  c.send("GET /n?n=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  auto last = c.read_reply();
  EXPECT_EQ(last.body, "n=3");
  EXPECT_EQ(last.header("Connection"), "close");
  EXPECT_EQ(c.read_all(), "");  // and the server closed it
}

TEST(ServerTest, HeadRepliesCarryNoBody) {
  Router router = quiet_router();
  // The handler produces a body just as for GET. The server must leave it out but still announce
  // its length, 5 for "hello".
  router.add("HEAD", "/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  test::TestServer server(router);
  Connection c(server.port());
  c.send("HEAD /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string raw = c.read_all();
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  auto reply = test::parse_reply(raw, true);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), "5");
}

TEST(ServerTest, ReadsFormBodiesFromTheWire) {
  Router router = quiet_router();
  test::TestServer server(router);
  // The name "a" appears in both places with different values: the form must yield b from the
  // body, and the query q from the target.
  auto urlencoded = request(server.port(), "POST", "/form?a=q", {"Content-Type: application/x-www-form-urlencoded"},
                            "record_id=7&a=b");
  EXPECT_EQ(urlencoded.body, "record_id=7;a=b; query=q");

  // The name is repeated, and both values must survive as separate entries in the order sent.
  std::string multipart =
      "--b0undary\r\nContent-Disposition: form-data; name=\"keeper_ids\"\r\n\r\n3\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"keeper_ids\"\r\n\r\n4\r\n--b0undary--\r\n";
  auto form = request(server.port(), "POST", "/form", {"Content-Type: multipart/form-data; boundary=b0undary"},
                      multipart);
  EXPECT_EQ(form.body, "keeper_ids=3;keeper_ids=4; query=");

  // A client that asks before sending its body gets the go-ahead.
  Connection c(server.port());
  // Only the headers are sent at first. The body, five bytes as announced, follows once the
  // interim reply has been read; without that reply the test would wait here.
  c.send("POST /form HTTP/1.1\r\nHost: t\r\nConnection: close\r\nExpect: 100-continue\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 5\r\n\r\n");
  c.read_until("100 Continue\r\n\r\n");
  c.send("a=b&c");
  std::string raw = c.read_all();
  // The text read includes the interim reply, which ends at the first blank line. Skipping past
  // those four characters leaves the final reply for the parser.
  auto reply = test::parse_reply(raw.substr(raw.find("\r\n\r\n") + 4));
  EXPECT_EQ(reply.body, "a=b;c=; query=");
}

TEST(ServerTest, RefusesMalformedAndOversizedRequests) {
  Router router = quiet_router();
  test::TestServer server(router);
  // 2097152 bytes are 2 MiB. The row without a body shows that the refusal rests on the declared
  // length alone, since none of the announced bytes ever arrive.
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"body over the default limit", "POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", 413},
      // The refusal still arrives when the client sends the body regardless.
      {"body over the limit, sent anyway",
       "POST /form HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n" + std::string(2097152, 'x'), 413},
  };
  for (const auto& c : cases) {
    Connection conn(server.port());
    conn.send(c.bytes);
    // read_all() waits for the close, which these requests do not ask for. So the server has to
    // close the connection itself after a refusal.
    auto reply = test::parse_reply(conn.read_all());
    EXPECT_EQ(reply.status, c.status) << c.what;
  }
  EXPECT_EQ(request(server.port(), "GET", "/hello").body, "hello");
}

TEST(ServerTest, ListenReportsWhyItFailed) {
  Router router = quiet_router();
  // Holds a port for the length of the test, so that the second server's attempt to bind it must
  // fail.
  test::TestServer first(router);
  Server second(router);
  auto in_use = second.listen(fmt::format("127.0.0.1:{}", first.port()));
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error().message(), fmt::format("listen tcp 127.0.0.1:{}: bind: Address already in use", first.port()));

  // A server whose listen() failed can be asked again, so one object serves all three calls. 70000
  // is above the highest port, 65535, and "8000" has no colon and therefore no port part.
  Server third(router);
  EXPECT_EQ(third.listen(":http-ish").error().message(), "listen tcp :http-ish: invalid port");
  EXPECT_EQ(third.listen(":70000").error().message(), "listen tcp :70000: invalid port");
  EXPECT_EQ(third.listen("8000").error().message(), "listen tcp 8000: missing port in address");
}

TEST(ServerTest, ListensOnEveryInterfaceWithAnEmptyHost) {
  Router router = quiet_router();
  Server server(router);
  // Port 0 lets the system choose a free port; port() then reports the one it chose.
  ASSERT_TRUE(server.listen(":0"));
  server.start();
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(request(server.port(), "GET", "/hello").body, "hello");  // reached over 127.0.0.1
  server.stop();
}

// stop() from a second thread (or the destructor) while the first is still
// waiting for a handler: the second must not return, and so let the server
// be destroyed, before the first has finished.
TEST(ServerTest, ASecondStopWaitsForTheFirstToFinish) {
  Gate gate;
  std::atomic<bool> handler_done{false};
  Router router = quiet_router();
  router.get("/slow", [&](const Request&, Response& res) {
    gate.wait();
    res.text(200, "late");
    handler_done = true;
  });
  Server server(router);
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  Connection c(server.port());
  c.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  gate.wait_for_entered(1);

  std::thread first([&server] { server.stop(); });
  c.read_all();  // closed by the first stop(), which now waits for the handler
  // Opened once this thread is blocked in the second stop().
  std::thread opener([&gate, tid = ::gettid()] {
    test::wait_until_asleep(tid);
    gate.open();
  });
  server.stop();
  EXPECT_TRUE(handler_done);
  opener.join();
  first.join();
}

// serve() returns once another thread's stop() is done with the server, so
// the owner may destroy it right away. Run under ThreadSanitizer (label
// tsan), which reports a stop() still touching the freed server.
TEST(ServerTest, ServeReturnsOnlyOnceStopHasLetGoOfTheServer) {
  Router router = quiet_router();
  // Repeated because the order in which the threads run varies; stop() may even come before
  // serve() is entered, and serve() must return then too.
  for (int i = 0; i < 20; ++i) {
    auto server = std::make_unique<Server>(router);
    ASSERT_TRUE(server->listen("127.0.0.1:0"));
    server->start();
    // The raw pointer is copied into the thread. A reference to the unique_ptr would itself race
    // with the reset() below.
    std::thread stopper([raw = server.get()] { raw->stop(); });
    server->serve();
    // The server is destroyed before the stopper is joined. Joining first would wait for stop() to
    // end and so hide the very overlap this test looks for.
    server.reset();
    stopper.join();
  }
}

}  // namespace
}  // namespace nd::http
