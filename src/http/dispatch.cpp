/*
 * Turns whatever the router throws into a reply, so the worker in Connection::serve still has one
 * to send.
 */
#include "http/dispatch.hpp"

#include <exception>

#include "core/log.hpp"

namespace nd::http {

Response route(const Router& router, Request& request) {
  Response response;
  try {
    router.serve(request, response);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while routing {} {}: {}", request.method(), request.raw_path(), e.what());
    // Drops whatever the router had filled in before it threw.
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
