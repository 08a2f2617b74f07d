#pragma once
// What the parts of one server share: the router and options, the I/O
// context, and under one lock the lifecycle flags, the open connections and
// the count of requests in progress. Internal to the server.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "http/server.hpp"

namespace nd::http {

class Connection;

struct ServerState {
  ServerState(const Router& r, ServerOptions o) : router(r), options(o) {}

  const Router& router;
  const ServerOptions options;
  boost::asio::io_context ioc;

  std::mutex mu;
  std::condition_variable cv;  // any change below; waiters re-check
  int in_flight = 0;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

}  // namespace nd::http
