// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/server.hpp"

// The server's lifecycle: start the workers and I/O threads, serve until
// stopped, stop in order. The parts it drives: listener.hpp (accepting),
// connection.hpp (reading and writing one client), worker_pool.hpp (the
// handlers' threads), server_state.hpp (what they share).

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/log.hpp"
#include "http/connection.hpp"
#include "http/file_limit.hpp"
#include "http/listener.hpp"
#include "http/server_state.hpp"

namespace nd::http {

namespace net = boost::asio;

struct Server::Impl {
  Impl(const Router& router, ServerOptions options) : state(router, options), listener(state) {}

  ServerState state;
  Listener listener;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  bool stop_called = false;  // under state.mu
};

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) { return impl_->listener.listen(address); }

unsigned short Server::port() const { return impl_->listener.port(); }

void Server::start() {
  auto& s = impl_->state;
  {
    std::lock_guard lock(s.mu);
    // Once stop() has begun there is nothing left to start.
    if (s.started || s.stopping) return;
    s.started = true;
  }
  int cap = http::connection_cap(s.options.max_connections);
  if (cap < s.options.max_connections) {
    log::info("[http] at most {} connections (the open-file limit leaves no room for {})", cap,
              s.options.max_connections);
  }
  s.max_connections = cap;
  s.pool.start();
  impl_->work.emplace(s.ioc.get_executor());
  impl_->listener.start();
  int n = std::max(1, s.options.io_threads);
  for (int i = 0; i < n; ++i) {
    impl_->io_threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          log::info("[http] I/O failure: {}", e.what());
        }
      }
    });
  }
}

void Server::serve() {
  start();
  auto& s = impl_->state;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&s] { return s.stopped; });
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  auto& s = impl_->state;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;  // connections finish their request, then close
  }
  impl_->listener.close();
  for (auto& c : s.live_connections()) c->close_unless_serving();
  auto deadline = std::chrono::steady_clock::now() + grace;
  // The workers first, then the replies they handed over.
  bool finished = s.pool.wait_idle(deadline) && s.exchanges.wait_none(deadline);
  if (!finished) {
    log::info("[http] cancelling {} requests still in progress after the grace period",
              s.pool.running() + s.pool.queued());
    for (auto& c : s.live_connections()) c->cancel_request();
  }
  stop();
  return finished;
}

void Server::stop() {
  auto& s = impl_->state;
  {
    std::unique_lock lock(s.mu);
    if (impl_->stop_called) {
      // Another stop() is under way (the destructor's, say): the server may
      // only go once that one has finished.
      s.cv.wait(lock, [&s] { return s.stopped; });
      return;
    }
    impl_->stop_called = true;
    s.stopping = true;
    if (!s.started) {
      s.stopped = true;
      s.cv.notify_all();
      return;
    }
  }
  impl_->listener.close();
  // Closing a connection cancels its request, so handlers that heed their
  // cancellation return soon.
  for (auto& c : s.live_connections()) c->close();
  s.pool.wait_idle();
  s.pool.stop();
  impl_->work.reset();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  // Notified under the lock: once serve() or a second stop() can see
  // `stopped`, this call no longer touches the server, which its owner may
  // then destroy.
  std::lock_guard lock(s.mu);
  s.stopped = true;
  s.cv.notify_all();
}

int Server::connection_cap() const { return impl_->state.max_connections.load(std::memory_order_relaxed); }

std::int64_t Server::idle_connections() const {
  std::int64_t idle = 0;
  for (const auto& c : impl_->state.live_connections()) idle += c->idle_since() != 0 ? 1 : 0;
  return idle;
}

ServerStats Server::stats() const {
  const auto& s = impl_->state;
  ServerStats stats;
  stats.in_flight = s.pool.running();
  stats.queued = s.pool.queued();
  stats.rejected_overload = s.rejected_overload.load(std::memory_order_relaxed);
  stats.open_connections = s.open_connections.load(std::memory_order_relaxed);
  stats.connections_refused = s.connections_refused.load(std::memory_order_relaxed);
  stats.body_bytes = s.bodies.in_use();
  stats.running_limit = s.pool.running_limit();
  stats.expensive_limit = s.pool.expensive_limit();
  return stats;
}

}  // namespace nd::http
