// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/dispatch.hpp"

#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace nd::http {

void run_on_worker(ServerState& state, std::move_only_function<void()> task) {
  {
    std::lock_guard lock(state.mu);
    ++state.in_flight;
  }
  auto finish = [&state] {
    std::lock_guard lock(state.mu);
    if (--state.in_flight == 0) state.cv.notify_all();
  };
  try {
    std::thread([task = std::move(task), finish]() mutable {
      task();
      task = nullptr;  // drop the connection before the server may go away
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    log::info("[http] cannot start a worker for a request: {}", e.what());
    finish();
  }
}

Response route(const Router& router, Request& request) {
  Response response;
  try {
    router.serve(request, response);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while routing {} {}: {}", request.method(), request.raw_path(), e.what());
    response = Response();
    response.empty(500);
  } catch (...) {
    log::info("[recovery] failure while routing {} {}", request.method(), request.raw_path());
    response = Response();
    response.empty(500);
  }
  return response;
}

}  // namespace nd::http
