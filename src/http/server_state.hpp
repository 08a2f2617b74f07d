#pragma once
// What the parts of one server share: the router and options, the I/O
// context, the worker pool, the body budget, the counters behind stats(),
// and under one lock the lifecycle flags and the open connections.
// Internal to the server.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/body_budget.hpp"
#include "http/rejection_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/worker_pool.hpp"

namespace nd::http {

class Connection;

struct ServerState {
  ServerState(const Router& r, ServerOptions o)
      : router(r),
        options(o),
        pool(PoolLimits{o.workers, o.long_workers, o.queue_limit, o.expensive_limit, o.route_share_percent}),
        bodies(o.body_budget),
        max_connections(std::max(1, o.max_connections)) {}

  const Router& router;
  const ServerOptions options;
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
