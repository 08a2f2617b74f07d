#include "middleware/logger.hpp"

#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "http/log_field.hpp"

namespace nd::middleware {

std::string format_request_line(const http::Request& req, const http::Response& res,
                              std::chrono::system_clock::time_point finished, std::chrono::nanoseconds took) {
  // Quotes and control characters a client sent are escaped, so a request
  // cannot end a field or the line early.
  const std::string path = http::escape_log_field(req.raw_target());
  std::string errors;
  for (const auto& e : res.errors()) {
    if (!errors.empty()) errors += "; ";
    errors += e;
  }
  errors = http::escape_log_field(errors);
  const std::string agent = http::escape_log_field(req.header("User-Agent"));
  std::string line = fmt::format("{} - [{}] \"{} {} {} {} {} \"{}\" {}\"", req.client_ip(), rfc1123_local(finished),
                                 req.method(), path, req.version(), res.status(), duration_text(took), agent, errors);
  // The id after the quoted part, which ends where it always did.
  if (!req.request_id().empty()) line += fmt::format(" [request={}]", req.request_id());
  return line;
}

http::Middleware Logger(http::LineSink sink) {
  return [sink = std::move(sink)](const http::Request& req, http::Response& res, const http::Next& next) {
    // The duration comes from the steady clock, since the wall clock can be adjusted while a
    // request runs; the wall clock supplies the printed finish time. If next() throws, no line is
    // written.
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
