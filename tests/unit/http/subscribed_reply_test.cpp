// Subscribed replies (event streams): the handler returns at once, the
// sink is fed from another thread with no worker held, and the stream ends
// when the sink is ended (the connection then serves on) or the client goes.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/request_id.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"

namespace nd::http {
namespace {

using test::Connection;

// Keeps the sink a route subscribes, for the test to feed.
struct SinkBox {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<EventSink> sink;

  std::shared_ptr<EventSink> wait() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return sink != nullptr; }));
    return sink;
  }
};

Router events_router(SinkBox& box) {
  Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/events", [&box](const Request&, Response& res) {
    res.headers().set("Content-Type", "text/event-stream");
    res.subscribe(200, [&box](std::shared_ptr<EventSink> sink) {
      std::lock_guard lock(box.mu);
      box.sink = std::move(sink);
      box.cv.notify_all();
    });
  });
  router.get("/hello", [](const Request&, Response& res) { res.text(200, "hello"); });
  return router;
}

TEST(SubscribedReply, EventsGoOutAsSentAndTheEndLetsTheConnectionServeOn) {
  SinkBox box;
  Router router = events_router(box);
  ServerOptions options;
  options.workers = 1;
  test::TestServer server(router, options);

  Connection c(server.port());
  c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  auto sink = box.wait();
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // The one worker is free while the stream is open.
  EXPECT_EQ(test::request(server.port(), "GET", "/hello").body, "hello");

  EXPECT_TRUE(sink->send("id: 1\ndata: {}\n\n"));
  c.read_until("data: {}\n\n");
  EXPECT_TRUE(sink->open());
  sink->end();
  EXPECT_FALSE(sink->open());
  EXPECT_FALSE(sink->send("late"));
  auto reply = c.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "id: 1\ndata: {}\n\n");

  c.send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "hello");
}

TEST(SubscribedReply, AClientThatLeavesClosesTheSink) {
  SinkBox box;
  Router router = events_router(box);
  test::TestServer server(router);
  std::shared_ptr<EventSink> sink;
  {
    Connection c(server.port());
    c.send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
    sink = box.wait();
    c.read_until("\r\n\r\n");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink->open() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(sink->open());
  EXPECT_FALSE(sink->send("gone"));
}

// Every reply names its request; an id from a trusted proxy is kept, one
// from anyone else, or one that is not safe to log, replaced.
TEST(RequestIds, KeptFromTrustedProxiesOnly) {
  struct Case {
    const char* trusted;
    const char* sent;
    bool kept;
  };
  const Case cases[] = {
      {"127.0.0.1/8", "lb-7:a_b.c", true},
      {"127.0.0.1/8", "with space", false},
      {"127.0.0.1/8", "", false},
      {"10.0.0.0/8", "lb-7", false},
  };
  for (const auto& tc : cases) {
    Router router;
    router.set_access_log([](std::string_view) {});
    router.set_trusted_proxies(*TrustedProxies::parse(tc.trusted));
    std::string seen_by_handler;
    router.get("/id", [&](const Request& req, Response& res) {
      seen_by_handler = request_id::current();
      res.text(200, req.request_id());
    });
    test::TestServer server(router);
    auto reply = test::request(server.port(), "GET", "/id", {fmt::format("X-Request-Id: {}", tc.sent)});
    SCOPED_TRACE(tc.sent);
    EXPECT_EQ(reply.header("X-Request-Id"), reply.body);
    EXPECT_EQ(seen_by_handler, reply.body);
    if (tc.kept) {
      EXPECT_EQ(reply.body, tc.sent);
    } else {
      EXPECT_EQ(reply.body.size(), 32u) << reply.body;
    }
  }
  EXPECT_TRUE(request_id::acceptable(std::string(128, 'a')));
}

// A process-log line written while a request is served names it at the
// end; one written outside any request is as it always was.
TEST(RequestIds, ProcessLogLinesOfARequestNameIt) {
  test::LogCapture capture;
  Router router;
  router.set_access_log([](std::string_view) {});
  router.set_trusted_proxies(*TrustedProxies::parse("127.0.0.1/8"));
  router.get("/logs", [](const Request&, Response& res) {
    log::info("serving the {} route", "logs");
    res.text(200, "ok");
  });
  test::TestServer server(router);
  test::request(server.port(), "GET", "/logs", {"X-Request-Id: logs-1"});
  log::info("outside any request");
  EXPECT_TRUE(capture.has_line("serving the logs route [request=logs-1]")) << capture.text();
  EXPECT_TRUE(capture.has_line("outside any request")) << capture.text();
  EXPECT_FALSE(request_id::acceptable(std::string(129, 'a')));
}

}  // namespace
}  // namespace nd::http
