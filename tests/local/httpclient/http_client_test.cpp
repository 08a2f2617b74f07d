/*
 * Sends real requests over loopback and checks what the client makes of the answers and failures.
 * The fake marketplace serves the cases with an answer, and its request log shows what arrived and
 * from which client port. A listener that never answers and a port nobody listens on provide the
 * failures, whose messages must name the method and the URL.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "httpclient/http_client.hpp"
#include "support/fake_marketplace.hpp"
#include "support/loopback_listener.hpp"

namespace nd::httpclient {
namespace {

using namespace std::chrono_literals;

// A socket that accepts connections (through the kernel's backlog) but
// never answers: every exchange with it can only end by timing out.
using SilentServer = test::LoopbackListener;

// An unsigned inventory request: the fake logs it and answers 401 at once.
Request refusedRequest(const test::FakeMarketplace& market) {
  Request r;
  r.url = market.url() + "/users/someone/inventory?page=1&per_page=1";
  r.headers = {{"User-Agent", "needledrop/1.0"}};
  return r;
}

TEST(HttpClient, ReturnsStatusHeadersAndTheWholeBody) {
  test::FakeMarketplace market;
  Client client(10s);
  auto response = client.send(refusedRequest(market));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(response->body, R"({"message": "You must authenticate to access this resource."})");
  bool sawType = false;
  for (const auto& [name, value] : response->headers) {
    if (name == "Content-Type") {
      sawType = true;
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_TRUE(sawType);
  EXPECT_EQ(test::text(market.requests()[0].as_object(), "user_agent"), "needledrop/1.0");
}

// The fake logs the client's port for each request. A new connection would normally come from
// another port, so one distinct port after three calls means one connection.
TEST(HttpClient, ReusesTheConnectionForLaterCalls) {
  test::FakeMarketplace market;
  Client client(10s);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(refusedRequest(market)));
  std::set<std::string> ports;
  for (const auto& r : market.requests()) ports.insert(test::text(r.as_object(), "client_port"));
  EXPECT_EQ(ports.size(), 1u);
}

// Four threads send ten requests each through the same client, so both the client and the fake
// must count 40; a lost or failed call lowers a total.
TEST(HttpClient, ManyThreadsShareOneClient) {
  test::FakeMarketplace market;
  Client client(10s);
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = client.send(refusedRequest(market));
        if (response && response->status == 401) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 40);
  EXPECT_EQ(market.requests().size(), 40u);
}

// The limit is short because the test has to sit it out. The request sets no method, and the
// message says "Get".
TEST(HttpClient, ASilentPeerTimesOut) {
  SilentServer silent;
  Client client(200ms);
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/slow";
  auto response = client.send(r);
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(ErrorKind::timeout));
  EXPECT_TRUE(response.error().message().starts_with("Get \"" + r.url + "\": ")) << response.error().message();
}

// The method "POST" appears as "Post" in the message. A refused connection must not be reported as
// a timeout.
TEST(HttpClient, RefusedConnectionNamesMethodAndAddress) {
  Client client(5s);
  Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:1/oauth/request_token";  // nothing listens on port 1
  auto response = client.send(r);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().is(ErrorKind::timeout));
  EXPECT_TRUE(response.error().message().starts_with("Post \"http://127.0.0.1:1/oauth/request_token\": "))
      << response.error().message();
}

}  // namespace
}  // namespace nd::httpclient
