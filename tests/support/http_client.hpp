#pragma once
// Talking HTTP to an in-process server in tests: a plain-socket client that
// sends exactly the bytes a test gives it, and a server started on an
// ephemeral 127.0.0.1 port for the life of the test.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"

namespace nd::test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked when the reply was chunked

  // First value of the header (any letter case), or the empty text.
  std::string header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Splits one complete reply; the body runs to the end of the text unless
// Content-Length or chunking says otherwise. Throws on malformed text.
HttpReply parse_reply(const std::string& text, bool head_request = false);

// One connection to 127.0.0.1:port. Every read gives up after the limit
// (the test then fails instead of hanging). A receive buffer size (bytes)
// other than 0 is set before connecting: a client that reads little.
class Connection {
 public:
  explicit Connection(unsigned short port, std::chrono::seconds limit = std::chrono::seconds(30),
                      int receive_buffer = 0);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Reads until `marker` has arrived; returns everything read so far, which
  // stays buffered for the later reads.
  std::string read_until(std::string_view marker);
  // Reads until the server closes the connection.
  std::string read_all();
  // Reads one complete reply (Content-Length or chunked framing).
  HttpReply read_reply(bool head_request = false);
  void close_write();

 private:
  bool fill();  // one read into buffer_; false at end of stream
  int fd_ = -1;
  std::chrono::seconds limit_;
  std::string buffer_;
};

// method target with the given extra header lines ("Name: value"), a Host
// header, Connection: close and a Content-Length when there is a body.
HttpReply request(unsigned short port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& header_lines = {}, std::string_view body = {});

// A server on 127.0.0.1 at an ephemeral port; stopped when it goes.
class TestServer {
 public:
  explicit TestServer(const http::Router& router, http::ServerOptions options = {});
  ~TestServer();
  unsigned short port() const { return port_; }
  http::Server& server() { return server_; }

 private:
  http::Server server_;
  unsigned short port_ = 0;
};

}  // namespace nd::test
