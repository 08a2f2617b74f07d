#pragma once
// What the parts of one server share: the router and options, the I/O
// context, the worker pool, the body budget, the counters behind stats(),
// and under one lock the lifecycle flags and the open connections.
// Internal to the server.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/body_budget.hpp"
#include "http/pool_sizing.hpp"
#include "http/rejection_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace nd::http {

class Connection;

// Requests read and not yet answered, their reply's write included: the
// polite stop waits for them, not only for the workers.
class OpenExchanges {
 public:
  // Counts one exchange for as long as it lives.
  class Mark {
   public:
    explicit Mark(OpenExchanges& owner) : owner_(&owner) { owner_->add(1); }
    Mark(Mark&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Mark& operator=(Mark&&) = delete;
    ~Mark() {
      if (owner_) owner_->add(-1);
    }

   private:
    OpenExchanges* owner_;
  };

  // Waits until none is open, up to the deadline; true when that happened.
  bool wait_none(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return open_ == 0; });
  }

 private:
  void add(int n) {
    std::lock_guard lock(mu_);
    open_ += n;
    if (open_ == 0) cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t open_ = 0;
};

struct ServerState {
  ServerState(const Router& r, ServerOptions o)
      : router(r),
        options(o),
        pool(pool_limits(o, machine_cores())),
        bodies(o.body_budget),
        max_connections(std::max(1, o.max_connections)) {}

  const Router& router;
  const ServerOptions options;
  // Before the I/O context: a handler it destroys may hold a mark.
  OpenExchanges exchanges;
  boost::asio::io_context ioc;
  WorkerPool pool;
  BodyBudget bodies;
  RejectionLog rejections;
  // Set by start() (the open-file limit may lower it), read by the listener.
  std::atomic<int> max_connections;

  std::atomic<std::int64_t> open_connections{0};
  std::atomic<std::uint64_t> connections_refused{0};
  std::atomic<std::uint64_t> rejected_overload{0};

  std::mutex mu;
  std::condition_variable cv;  // any change below; waiters re-check
  bool started = false;
  bool stopping = false;  // no new connections, no further requests on kept ones
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  // The open connections (a snapshot), forgetting the closed ones.
  std::vector<std::shared_ptr<Connection>> live_connections() {
    std::vector<std::shared_ptr<Connection>> live;
    std::lock_guard lock(mu);
    std::erase_if(connections, [&live](const auto& weak) {
      auto c = weak.lock();
      if (!c) return true;
      live.push_back(std::move(c));
      return false;
    });
    return live;
  }
};

}  // namespace nd::http
