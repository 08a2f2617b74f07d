#include "middleware/logger.hpp"

#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"

namespace nd::middleware {

std::string format_request_line(const http::Request& req, const http::Response& res,
                              std::chrono::system_clock::time_point finished, std::chrono::nanoseconds took) {
  // The raw path keeps escapes, so a request cannot break the line.
  std::string path = req.raw_path();
  if (!req.raw_query().empty()) path += "?" + req.raw_query();
  std::string errors;
  for (const auto& e : res.errors()) {
    if (!errors.empty()) errors += "; ";
    errors += e;
  }
  return fmt::format("{} - [{}] \"{} {} {} {} {} \"{}\" {}\"", req.client_ip(), rfc1123_local(finished), req.method(),
                     path, req.version(), res.status(), duration_text(took), req.header("User-Agent"), errors);
}

http::Middleware Logger(http::LineSink sink) {
  return [sink = std::move(sink)](const http::Request& req, http::Response& res, const http::Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto took = std::chrono::steady_clock::now() - start;
    sink(format_request_line(req, res, std::chrono::system_clock::now(), took));
  };
}

http::Middleware Logger() {
  return Logger([](std::string_view line) { log::write_stdout(line); });
}

}  // namespace nd::middleware
