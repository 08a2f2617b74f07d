// The server under more work than it takes: a fixed set of workers, a short
// queue, an allowance for expensive routes, a lane for crawls, 503 with
// Retry-After beyond that; cancellation when a client leaves; caps on
// connections and buffered bodies; the polite stop.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"

namespace nd::http {
namespace {

using namespace std::chrono_literals;
using test::Gate;

ServerOptions small_server() {
  ServerOptions o;
  o.workers = 2;
  o.long_workers = 1;
  o.queue_limit = 1;
  o.expensive_limit = 1;
  o.queue_wait = 10s;
  o.route_share_percent = 100;  // one route may fill the lane here
  return o;
}

// Sends the request on its own connection and returns the connection, so
// that the reply can be read later.
std::unique_ptr<test::Connection> start_request(unsigned short port, const std::string& target,
                                                const std::string& method = "GET") {
  auto c = std::make_unique<test::Connection>(port);
  c->send(method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  return c;
}

template <class Pred>
void wait_until(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
    std::this_thread::sleep_for(5ms);
  }
}

Router gated_router(Gate& gate) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/slow", [&gate](const Request&, Response& res) {
    gate.wait();
    res.text(200, "slow");
  });
  router.get("/scan", [&gate](const Request&, Response& res) {
    gate.wait();
    res.text(200, "scan");
  }, [] { RouteOptions o; o.cost = always_expensive; return o; }());
  router.post("/crawl", [&gate](const Request&, Response& res) {
    gate.wait();
    res.text(200, "crawl");
  }, [] {
    RouteOptions o;
    o.lane = Lane::long_running;
    o.overloaded = [](const Request&, Response& res) { res.json(503, R"({"error":"busy"})"); };
    return o;
  }());
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  return router;
}

TEST(Overload, BeyondWorkersAndQueueAnswers503AtOnce) {
  Gate gate;
  Router router = gated_router(gate);
  test::TestServer server(router, small_server());
  auto a = start_request(server.port(), "/slow");
  auto b = start_request(server.port(), "/slow");
  gate.wait_for_entered(2);
  auto waiting = start_request(server.port(), "/slow");  // the one queue place
  wait_until([&] { return server.server().stats().queued == 1; });

  auto refused = test::request(server.port(), "GET", "/slow");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "503 Service Unavailable");
  EXPECT_EQ(refused.header("Retry-After"), "10");
  EXPECT_EQ(refused.header("X-Request-Id").size(), 32u);  // turned away, still named
  auto stats = server.server().stats();
  EXPECT_EQ(stats.in_flight, 2);
  EXPECT_EQ(stats.queued, 1);
  EXPECT_EQ(stats.rejected_overload, 1u);

  gate.open();
  for (auto* c : {a.get(), b.get(), waiting.get()}) EXPECT_EQ(test::parse_reply(c->read_all()).body, "slow");
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");
}

TEST(Overload, ExpensiveRoutesKeepToTheirAllowanceAndCrawlsToTheirLane) {
  Gate gate;
  Router router = gated_router(gate);
  test::TestServer server(router, small_server());
  auto scan = start_request(server.port(), "/scan");
  auto crawl = start_request(server.port(), "/crawl", "POST");
  gate.wait_for_entered(2);
  auto scan_waiting = start_request(server.port(), "/scan");
  auto crawl_waiting = start_request(server.port(), "/crawl", "POST");
  wait_until([&] { return server.server().stats().queued == 2; });

  // A second expensive request may wait, a third not; a crawl beyond its
  // lane gets the route's own 503.
  EXPECT_EQ(test::request(server.port(), "GET", "/scan").status, 503);
  auto busy = test::request(server.port(), "POST", "/crawl");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"error":"busy"})");
  EXPECT_FALSE(busy.header("Retry-After").empty());
  // Cheap requests still find a worker.
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");

  gate.open();
  for (auto* c : {scan.get(), scan_waiting.get()}) EXPECT_EQ(test::parse_reply(c->read_all()).body, "scan");
  for (auto* c : {crawl.get(), crawl_waiting.get()}) EXPECT_EQ(test::parse_reply(c->read_all()).body, "crawl");
}

TEST(Overload, ARouteStalledOnTheDatabaseLeavesWorkersToTheOthers) {
  Gate gate;
  Router router = gated_router(gate);
  ServerOptions o = small_server();
  o.workers = 4;
  o.queue_limit = 2;
  o.route_share_percent = 50;  // two running and two waiting per route
  test::TestServer server(router, o);
  std::vector<std::unique_ptr<test::Connection>> stalled;
  for (int i = 0; i < 2; ++i) stalled.push_back(start_request(server.port(), "/slow"));
  gate.wait_for_entered(2);
  for (int i = 0; i < 2; ++i) stalled.push_back(start_request(server.port(), "/slow"));
  wait_until([&] { return server.server().stats().queued == 2; });

  EXPECT_EQ(test::request(server.port(), "GET", "/slow").status, 503);
  // Two workers are idle, and the queued /slow requests may not take them.
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");
  wait_until([&] { return server.server().stats().in_flight == 2; });  // /hello's worker done
  EXPECT_EQ(server.server().stats().queued, 2);

  gate.open();
  for (auto& c : stalled) EXPECT_EQ(test::parse_reply(c->read_all()).body, "slow");
}

TEST(Overload, ARequestWaitsNoLongerThanTheQueueWait) {
  Gate gate;
  Router router = gated_router(gate);
  ServerOptions o = small_server();
  o.queue_wait = 200ms;
  test::TestServer server(router, o);
  auto a = start_request(server.port(), "/slow");
  auto b = start_request(server.port(), "/slow");
  gate.wait_for_entered(2);
  auto late = test::request(server.port(), "GET", "/slow");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.header("Retry-After"), "1");
  gate.open();
  EXPECT_EQ(gate.entered(), 2);  // the refused one never ran
}

TEST(Overload, ClientLeavingCancelsItsRequestAndWithdrawsAWaitingOne) {
  std::atomic<bool> cancelled{false};
  std::atomic<int> started{0};
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/wait", [&](const Request&, Response& res) {
    ++started;
    Cancellation* c = current_cancellation();
    for (int i = 0; i < 1000 && c && !c->cancelled(); ++i) std::this_thread::sleep_for(10ms);
    cancelled = c && c->cancelled();
    res.text(200, "done");
  });
  ServerOptions o = small_server();
  o.workers = 1;
  test::TestServer server(router, o);
  auto running = start_request(server.port(), "/wait");
  wait_until([&] { return started == 1; });
  auto waiting = start_request(server.port(), "/wait");
  wait_until([&] { return server.server().stats().queued == 1; });

  waiting.reset();  // gone while waiting: never runs
  wait_until([&] { return server.server().stats().queued == 0; });
  running.reset();  // gone while running: cancelled
  wait_until([&] { return cancelled.load(); });
  wait_until([&] { return server.server().stats().in_flight == 0; });
  EXPECT_EQ(started, 1);
}

// Clients that pipeline requests for large replies and never read: their
// replies wait on their own connections, and no worker waits with them.
TEST(Overload, RepliesNobodyReadsHoldNoWorker) {
  static const std::string big(8 << 20, 'x');  // far beyond the socket buffers
  std::atomic<int> served{0};
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/big", [&served](const Request&, Response& res) {
    ++served;
    res.text(200, big);
  });
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  ServerOptions o = small_server();
  o.queue_limit = 4;  // room for every first request
  test::TestServer server(router, o);
  std::vector<std::unique_ptr<test::Connection>> silent;
  std::string pipelined;
  for (int i = 0; i < 50; ++i) pipelined += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  for (int i = 0; i < 4; ++i) {  // twice the workers
    silent.push_back(std::make_unique<test::Connection>(server.port(), 30s, 2048));
    silent.back()->send(pipelined);
  }
  // One reply each is under way, the requests behind it are not read yet.
  wait_until([&] { return served == 4 && server.server().stats().in_flight == 0; });
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");
  EXPECT_EQ(served, 4);
}

// A streamed body for a client that stops reading: the producer is told
// within the write time-out and its worker goes back to the pool.
TEST(Overload, AStreamNobodyReadsGivesItsWorkerBackAtTheWriteTimeout) {
  std::atomic<bool> refused{false};
  std::atomic<bool> produced{false};
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/export", [&](const Request&, Response& res) {
    res.stream(200, [&](BodyWriter& out) {
      const std::string piece(64 << 10, 'x');
      for (int i = 0; i < 4096 && out.write(piece); ++i) {
      }
      refused = !out.write(piece);
      produced = true;
    }, 64 << 10);
  });
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  ServerOptions o = small_server();
  o.write_timeout = 1s;
  test::TestServer server(router, o);
  test::Connection silent(server.port(), 30s, 2048);
  silent.send("GET /export HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");
  wait_until([&] { return produced.load() && server.server().stats().in_flight == 0; });
  EXPECT_TRUE(refused);
}

// Lane::io routes answer on the I/O thread with every worker held and the
// queue full; a route with a ready step answers once that step says so.
TEST(Overload, IoLaneRoutesAnswerWithEveryWorkerBusy) {
  Gate gate;
  Router router = gated_router(gate);
  RouteOptions io;
  io.lane = Lane::io;
  router.get("/live", [](const Request&, Response& res) { res.text(200, "ok"); }, io);
  std::mutex mu;
  std::function<void()> release;
  io.ready = [&](const Request&, std::function<void()> go) {
    std::lock_guard lock(mu);
    release = std::move(go);
  };
  router.get("/ready", [](const Request&, Response& res) { res.text(200, "ready"); }, io);
  test::TestServer server(router, small_server());
  auto a = start_request(server.port(), "/slow");
  auto b = start_request(server.port(), "/slow");
  gate.wait_for_entered(2);
  auto waiting = start_request(server.port(), "/slow");
  wait_until([&] { return server.server().stats().queued == 1; });
  ASSERT_EQ(test::request(server.port(), "GET", "/hello").status, 503);

  EXPECT_EQ(test::request(server.port(), "GET", "/live").body, "ok");
  auto ready = start_request(server.port(), "/ready");
  wait_until([&] {
    std::lock_guard lock(mu);
    return static_cast<bool>(release);
  });
  std::thread([&] {
    std::lock_guard lock(mu);
    release();
  }).join();
  EXPECT_EQ(test::parse_reply(ready->read_all()).body, "ready");

  gate.open();
  for (auto* c : {a.get(), b.get(), waiting.get()}) EXPECT_EQ(test::parse_reply(c->read_all()).body, "slow");
}

TEST(Overload, ConnectionsBeyondTheCapAreClosedAndIdleOnesMakeRoom) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  ServerOptions o;
  o.max_connections = 10;
  test::TestServer server(router, o);
  const auto& s = server.server();
  // Opened one at a time, each seen idle before the next, so that the
  // first is the longest idle.
  std::vector<std::unique_ptr<test::Connection>> idle;
  for (int i = 1; i <= 8; ++i) {
    idle.push_back(std::make_unique<test::Connection>(server.port()));
    wait_until([&] { return s.stats().open_connections == i && s.idle_connections() == i; });
  }
  // A busy connection (a request half sent) is not idle.
  auto busy = std::make_unique<test::Connection>(server.port());
  busy->send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  wait_until([&] { return s.stats().open_connections == 9 && s.idle_connections() == 8; });

  // The tenth reaches nine tenths of the cap: idle connections close,
  // longest idle first, until four fifths are left counting the newcomer.
  test::Connection fresh(server.port());
  wait_until([&] { return s.stats().open_connections == 8; });
  EXPECT_EQ(idle[0]->read_all(), "");  // closed by the server
  EXPECT_EQ(idle[1]->read_all(), "");
  busy->send("Connection: close\r\n\r\n");
  EXPECT_EQ(test::parse_reply(busy->read_all()).body, "hello");

  // At the cap with nothing idle, a new connection is closed at once.
  idle.clear();
  busy.reset();
  wait_until([&] { return s.stats().open_connections == 1; });  // the fresh one
  fresh.send("GET /hello HTTP/1.1\r\n");
  std::vector<std::unique_ptr<test::Connection>> busy_ones;
  for (int i = 2; i <= 10; ++i) {
    busy_ones.push_back(std::make_unique<test::Connection>(server.port()));
    busy_ones.back()->send("GET /hello HTTP/1.1\r\n");
    wait_until([&] { return s.stats().open_connections == i && s.idle_connections() == 0; });
  }
  test::Connection refused(server.port());
  EXPECT_EQ(refused.read_all(), "");
  EXPECT_EQ(s.stats().connections_refused, 1u);
  EXPECT_EQ(s.stats().open_connections, 10);
}

TEST(Overload, BodiesBeyondTheBudgetAre503) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.post("/echo", [](const Request& req, Response& res) { res.text(200, std::to_string(req.body().size())); });
  ServerOptions o;
  o.body_budget = 100 * 1024;
  test::TestServer server(router, o);
  // Held back: one connection announces 80 KiB and sends half.
  test::Connection holder(server.port());
  holder.send("POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 81920\r\n\r\n" +
              std::string(40960, 'x'));
  wait_until([&] { return server.server().stats().body_bytes == 81920; });
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 40960\r\n\r\n" + std::string(40960, 'y')},
      {"chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
                      std::string(0x8000, 'y') + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    test::Connection conn(server.port());
    conn.send(c.bytes);
    auto reply = test::parse_reply(conn.read_all());
    EXPECT_EQ(reply.status, 503) << c.what;
    EXPECT_FALSE(reply.header("Retry-After").empty()) << c.what;
  }
  // Small bodies still fit, and the held one finishes.
  EXPECT_EQ(test::request(server.port(), "POST", "/echo", {}, "abc").body, "3");
  holder.send(std::string(40960, 'x'));
  EXPECT_EQ(test::parse_reply(holder.read_all()).body, "81920");
  // Its share is back.
  EXPECT_EQ(test::request(server.port(), "POST", "/echo", {}, std::string(90 * 1024, 'z')).body, "92160");
}

// The polite stop waits for a reply still being written to a slow reader,
// not only for the worker that made it.
TEST(Overload, ShutdownWaitsForAReplyStillBeingWritten) {
  static const std::string big(8 << 20, 'x');  // far beyond the socket buffers
  std::atomic<int> served{0};
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/big", [&served](const Request&, Response& res) {
    ++served;
    res.text(200, big);
  });
  Server server(router, small_server());
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  server.start();
  test::Connection reader(server.port(), 30s, 2048);
  reader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n");
  test::Connection idle(server.port());
  wait_until([&] { return served == 1 && server.stats().in_flight == 0; });
  bool finished = false;
  std::thread stopper([&] { finished = server.shutdown(10s); });
  EXPECT_EQ(idle.read_all(), "");  // shutdown() has begun
  EXPECT_EQ(test::parse_reply(reader.read_all()).body.size(), big.size());
  stopper.join();
  EXPECT_TRUE(finished);
}

TEST(Overload, ShutdownLetsRequestsFinishThenCancelsTheRest) {
  Gate gate;
  Router router = gated_router(gate);
  router.get("/stubborn", [](const Request&, Response& res) {
    Cancellation* c = current_cancellation();
    while (c && !c->cancelled()) std::this_thread::sleep_for(5ms);
    res.text(200, "cancelled");
  });
  {
    Server server(router, small_server());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();
    auto slow = start_request(server.port(), "/slow");
    test::Connection idle(server.port());
    gate.wait_for_entered(1);
    // Opened once shutdown() has begun: it closes the idle connection first.
    std::thread opener([&gate, &idle] {
      EXPECT_EQ(idle.read_all(), "");
      gate.open();
    });
    EXPECT_TRUE(server.shutdown(5s));
    opener.join();
    EXPECT_EQ(test::parse_reply(slow->read_all()).body, "slow");
  }
  {
    Server server(router, small_server());
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();
    auto stubborn = start_request(server.port(), "/stubborn");
    wait_until([&] { return server.stats().in_flight == 1; });
    EXPECT_FALSE(server.shutdown(100ms));
    EXPECT_EQ(server.stats().in_flight, 0);
  }
}


// Keep-alive requests that race the stop: each is answered, or its
// connection closes unanswered (which a client or proxy may retry, the
// request never having run). A 503 is never right: nothing was overloaded.
TEST(Overload, RequestsRacingTheStopAreAnsweredOrLeftUnanswered) {
  std::atomic<int> served{0};
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/hello", [&served](const Request&, Response& res) {
    ++served;
    res.text(200, "hello");
  });
  ServerOptions options;
  options.workers = 4;
  options.queue_limit = 64;
  constexpr int kClients = 4;
  std::atomic<int> refused{0};
  // The race is narrow: many rounds, within a few seconds, until one shows it.
  const auto until = std::chrono::steady_clock::now() + 4s;
  for (int round = 0; round < 200 && refused == 0 && std::chrono::steady_clock::now() < until; ++round) {
    Server server(router, options);
    ASSERT_TRUE(server.listen("127.0.0.1:0"));
    server.start();
    const int served_before = served;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([port = server.port(), &refused] {
        for (int connection = 0; connection < 20; ++connection) {
          std::unique_ptr<test::Connection> c;
          try {
            c = std::make_unique<test::Connection>(port, 10s);
          } catch (const std::exception&) {
            return;  // no longer listening
          }
          try {
            for (int i = 0; i < 5000; ++i) {
              c->send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
              if (c->read_reply().status == 503) ++refused;
            }
          } catch (const std::exception&) {
            // closed unanswered
          }
        }
      });
    }
    wait_until([&] { return served - served_before >= 200; });
    EXPECT_TRUE(server.shutdown(5s));
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace nd::http
