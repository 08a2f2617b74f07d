#pragma once
// The router's reply to one request, as a worker produces it.

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace nd::http {

// The router's reply to a request. A failure escaping the router (its own
// guard covers the handlers) becomes an empty 500.
Response route(const Router& router, Request& request);

}  // namespace nd::http
