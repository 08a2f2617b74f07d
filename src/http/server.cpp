// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/server.hpp"

// The server's lifecycle: start the I/O threads, serve until stopped, stop
// in order. The parts it drives: listener.hpp (accepting), connection.hpp
// (reading and writing one client), dispatch.hpp (worker per request),
// server_state.hpp (what they share).

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "core/log.hpp"
#include "http/connection.hpp"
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

void Server::stop() {
  auto& s = impl_->state;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::unique_lock lock(s.mu);
    if (s.stopping) {
      // Another stop() is under way (the destructor's, say): the server may
      // only go once that one has finished.
      s.cv.wait(lock, [&s] { return s.stopped; });
      return;
    }
    s.stopping = true;
    if (!s.started) {
      s.stopped = true;
      s.cv.notify_all();
      return;
    }
    for (auto& weak : s.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    s.connections.clear();
  }
  impl_->listener.close();
  for (auto& c : open) c->close();
  open.clear();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&s] { return s.in_flight == 0; });
  }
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

}  // namespace nd::http
