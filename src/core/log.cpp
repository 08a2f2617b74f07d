#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/request_id.hpp"

namespace nd::log {
namespace {

// The console sinks write each formatted line with one fwrite and flush it
// straight away, under the sink's own lock, so lines never interleave.
std::shared_ptr<spdlog::logger> make(std::shared_ptr<spdlog::sinks::sink> sink, const char* pattern) {
  auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
  logger->set_pattern(pattern, spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger& process_logger() {
  static auto logger = make(std::make_shared<spdlog::sinks::stderr_sink_mt>(), "%Y/%m/%d %H:%M:%S %v");
  return *logger;
}

spdlog::logger& stdout_logger() {
  static auto logger = make(std::make_shared<spdlog::sinks::stdout_sink_mt>(), "%v");
  return *logger;
}

}  // namespace

void write_process(std::string_view message) {
  // A line written while a request is served names it at the end.
  const std::string& request = request_id::current();
  if (request.empty()) return process_logger().info(message);
  process_logger().info("{} [request={}]", message, request);
}

void write_stdout(std::string_view line) { stdout_logger().info(escape_controls(line)); }

void fatal_line(std::string_view message) {
  process_logger().critical(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace nd::log
