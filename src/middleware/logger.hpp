#pragma once
// The request log: one line per request on standard output, written after
// the rest of the chain has finished:
//   127.0.0.1 - [Mon, 01 Jul 2024 09:30:15 CEST] "GET /search/results/?q=x HTTP/1.1 200 1.2ms "curl/8.0" "
// client address, finish time, method, path with query, protocol, status,
// duration, user agent, recorded errors. Requests that an earlier
// middleware ends (CORS) get no line.

#include <chrono>
#include <string>

#include "http/router.hpp"

namespace nd::middleware {

http::Middleware Logger();
// The same, writing each line to the sink (tests).
http::Middleware Logger(http::LineSink sink);

// One line (without the line feed) for a finished request.
std::string format_request_line(const http::Request& req, const http::Response& res,
                              std::chrono::system_clock::time_point finished, std::chrono::nanoseconds took);

}  // namespace nd::middleware
