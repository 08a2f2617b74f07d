// Replies larger than the client's cap fail the call instead of filling
// memory.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "httpclient/http_client.hpp"
#include "support/loopback_listener.hpp"

namespace nd::httpclient {
namespace {

using namespace std::chrono_literals;

// Answers every connection with `total` bytes of body, announced with a
// Content-Length or streamed in chunks, and counts what it managed to send.
class StreamingServer {
 public:
  // The thread starts in the constructor body, when every member is already built, because serve()
  // uses listener_ and sent_ straight away.
  StreamingServer(std::size_t total, bool chunked) : total_(total), chunked_(chunked) {
    thread_ = std::thread([this] { serve(); });
  }
  // serve() leaves its loop only when accept fails, so the listener is closed before the join; the
  // other way round the join would wait forever.
  ~StreamingServer() {
    listener_.close();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/big", listener_.port()); }
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = chunked_ ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                : fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", total_);
    if (!write_all(c, head)) return;
    const std::string block(64 * 1024, 'x');
    for (std::size_t left = total_; left > 0;) {
      std::size_t n = std::min(left, block.size());
      // Each chunk is its size in hex, a line break, the data and another line break: a full block
      // of 65536 bytes goes out as "10000".
      std::string piece = chunked_ ? fmt::format("{:x}\r\n{}\r\n", n, block.substr(0, n)) : block.substr(0, n);
      if (!write_all(c, piece)) return;
      // Counts body bytes only, without chunk framing, and only once the whole block was handed to
      // the socket.
      sent_ += n;
      left -= n;
    }
    // A chunk of size zero ends the body; without it the client would see a streamed reply cut
    // short.
    if (chunked_) write_all(c, "0\r\n\r\n");
  }

  static bool write_all(int c, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::size_t total_;
  bool chunked_;
  test::LoopbackListener listener_;
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

TEST(ReplyCap, AReplyLargerThanTheCapFails) {
  constexpr std::size_t kCap = 1 << 20;
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "streamed" : "announced");
    StreamingServer server(256u << 20, chunked);  // far beyond the cap
    Client client(30s, kCap);
    Request r;
    r.url = server.url();
    auto response = client.send(r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), fmt::format("Get \"{}\": reply body larger than {} bytes", r.url, kCap));
    // The client stopped reading well before the end.
    EXPECT_LT(server.sent(), std::size_t{64} << 20);
  }
}

// The cap is inclusive: a body of exactly 1048576 bytes, sent as 16 full blocks, has to pass in
// both framings.
TEST(ReplyCap, AReplyUpToTheCapIsReadWhole) {
  constexpr std::size_t kCap = 1 << 20;
  for (bool chunked : {true, false}) {
    StreamingServer server(kCap, chunked);
    Client client(30s, kCap);
    Request r;
    r.url = server.url();
    auto response = client.send(r);
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body.size(), kCap);
  }
}

}  // namespace
}  // namespace nd::httpclient
