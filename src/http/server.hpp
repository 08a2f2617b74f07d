#pragma once
// The HTTP/1.1 server: accepts connections, reads requests and hands each
// one to its own worker thread, so a handler may block for minutes (a
// crawl) without holding up other requests. Sockets are only touched by
// the I/O threads.

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "http/router.hpp"

namespace nd::http {

struct ServerOptions {
  // Limit for reading a whole request, and for waiting on the next one on
  // a kept-alive connection.
  std::chrono::seconds read_timeout{60};
  // Limit for sending each part of a reply to a client that stops reading.
  std::chrono::seconds write_timeout{60};
  int io_threads = 2;
};

class Server {
 public:
  // The router must outlive the server.
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on "host:port"; an empty host means every interface
  // (":8000"), port 0 an ephemeral port. Fails with the reason.
  Status listen(std::string_view address);
  // The bound port (after listen).
  unsigned short port() const;

  // Serves on background threads and returns.
  void start();
  // Serves on the calling thread too, until stop() is called.
  void serve();
  // Stops accepting, closes every connection and waits for the requests in
  // progress to finish. Handlers that never return keep it waiting. A call
  // while another is under way waits for that one to finish.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nd::http
