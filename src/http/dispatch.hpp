#pragma once
// Request dispatch: every request runs on a worker thread of its own, so a
// handler may block for minutes (a crawl) without holding up the others.
// The workers are counted in ServerState::in_flight, which stop() waits on.

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/server_state.hpp"

namespace nd::http {

// Runs `task` on a new worker thread. Without a thread to be had the
// request is dropped (and logged), as if its connection had broken.
void run_on_worker(ServerState& state, std::move_only_function<void()> task);

// The router's reply to a request. A failure escaping the router (its own
// guard covers the handlers) becomes an empty 500.
Response route(const Router& router, Request& request);

}  // namespace nd::http
