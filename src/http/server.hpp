#pragma once
// The HTTP/1.1 server: accepts connections, reads requests and hands each
// one to a fixed set of worker threads (worker_pool.hpp): the standard lane
// for the browser's requests, a small lane of its own for minutes-long
// crawls, and an allowance for expensive requests, each with a queue; how
// many run at once follows their latency (adaptive_limit.hpp). What does
// not fit is answered 503 with Retry-After at once. Liveness and
// readiness (Lane::io) need no worker: they answer on the I/O threads. A
// worker hands its reply to the connection, which writes it. A request
// whose client closes the connection has its Cancellation cancelled (the
// worker runs the handler with it as the thread's current one). Open
// connections and buffered request bodies are capped. Sockets are only
// touched by the I/O threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "http/adaptive_limit.hpp"
#include "http/router.hpp"

namespace nd::http {

struct ServerOptions {
  // Limit for reading a whole request, and for waiting on the next one on
  // a kept-alive connection.
  std::chrono::seconds read_timeout{60};
  // Limit for sending each part of a reply to a client that stops reading.
  std::chrono::seconds write_timeout{60};
  int io_threads = 2;

  // Worker threads of the standard lane (the ceiling of its adaptive
  // limit), and of the long-running lane (where as many requests may wait
  // as it has workers). Unset: derived from the machine (pool_sizing.hpp).
  std::optional<int> workers;
  int long_workers = 2;
  // Standard-lane requests that may wait beyond the free room, and how
  // long one may wait before it is answered 503.
  std::optional<int> queue_limit;
  std::chrono::milliseconds queue_wait{5000};
  // Expensive requests running at once at most (the ceiling of their
  // adaptive limit); as many more may wait, or half the queue.
  std::optional<int> expensive_limit;
  // The database connections handlers share: the unset sizes stay below it.
  int database_connections = 100;
  // The share (percent) of the standard lane's limit that the requests of
  // one route may hold, so that one route stalled on the database leaves
  // workers to the others.
  int route_share_percent = 75;
  // Open connections; beyond it a new one is closed at once. Lowered to
  // stay clear of the open-file limit. Near it, idle connections are
  // closed, longest idle first.
  int max_connections = 10000;
  // Bytes of one request's body; a longer one is answered 413.
  std::size_t body_limit = std::size_t{1} << 20;
  // Bytes of request bodies held at once over all connections; a request
  // whose body would not fit is answered 503.
  std::size_t body_budget = std::size_t{64} << 20;
};

// Figures for metrics, read from counters without stopping anything.
struct ServerStats {
  std::int64_t in_flight = 0;             // handlers running
  std::int64_t queued = 0;                // requests waiting for a worker
  std::uint64_t rejected_overload = 0;    // requests answered 503 for lack of room
  std::int64_t open_connections = 0;
  std::uint64_t connections_refused = 0;  // closed at once at the connection cap
  std::size_t body_bytes = 0;             // of request bodies, reserved in the budget
  LimitStats running_limit;               // standard-lane requests running at once
  LimitStats expensive_limit;             // expensive ones among them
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
  // Stops accepting, cancels the requests in progress, closes every
  // connection and waits for the handlers to return. Handlers that never
  // return keep it waiting. A call while another is under way waits for
  // that one to finish.
  void stop();
  // The polite stop: stops accepting and closes the connections that have
  // no request in progress; the requests in progress may finish (their
  // replies are sent, then the connection is closed) until the grace period
  // ends, when the rest are cancelled; then stop(). True when every request
  // finished within the grace period.
  bool shutdown(std::chrono::milliseconds grace);

  // The connection cap in force (after start: lowered below the open-file
  // limit when needed).
  int connection_cap() const;
  // Connections waiting for a request. A pass over every connection: for
  // tests and diagnostics, not for the request path.
  std::int64_t idle_connections() const;
  ServerStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nd::http
