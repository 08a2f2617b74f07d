/*
 * Reads the server's load limits over the struct's defaults. Each goes through count, which adds
 * an upper bound to the checks made by whole_number, and is then converted to the field's own
 * unit.
 */
#include "config/overload_settings.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/log.hpp"

namespace nd::config {
namespace {

// The variable as a whole number of at least `min`; `def` when unset, and
// (with a warning) when it is anything else.
long long whole_number(std::string_view key, long long def, long long min) {
  const std::string text = getEnv(key, "");
  if (text.empty()) return def;
  long long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Unset variables have already returned, so the warning is logged only for text that was given
  // and refused.
  if (err != std::errc{} || end != text.data() + text.size() || value < min) {
    log::info("Warning: {} must be a whole number of at least {}; using {}", key, min, def);
    return def;
  }
  return value;
}

int count(std::string_view key, int def, int min) {
  constexpr long long kMax = 1'000'000;  // far beyond any sensible setting
  long long value = whole_number(key, def, min);
  // The cap keeps the value within int before the cast; a larger setting is lowered to it without
  // a warning.
  return static_cast<int>(value > kMax ? kMax : value);
}

}  // namespace

OverloadSettings load_overload_settings() {
  OverloadSettings s;
  s.Workers = count("HTTP_WORKERS", s.Workers, 1);
  s.CrawlWorkers = count("HTTP_CRAWL_WORKERS", s.CrawlWorkers, 1);
  s.QueueLimit = count("HTTP_QUEUE_LIMIT", s.QueueLimit, 0);
  s.QueueWait = std::chrono::milliseconds(count("HTTP_QUEUE_WAIT_MS", static_cast<int>(s.QueueWait.count()), 1));
  s.ExpensiveLimit = count("HTTP_EXPENSIVE_LIMIT", s.ExpensiveLimit, 1);
  // Too high is cut to 100, but 0 is refused and gives the default of 75.
  s.RouteSharePercent = std::min(100, count("HTTP_ROUTE_SHARE_PERCENT", s.RouteSharePercent, 1));
  s.MaxConnections = count("HTTP_MAX_CONNECTIONS", s.MaxConnections, 1);
  // Widened before the shift, since 4096 MiB is already 2^32 bytes, too large for a 32-bit int.
  s.BodyBudget = static_cast<std::size_t>(count("HTTP_BODY_BUDGET_MB", static_cast<int>(s.BodyBudget >> 20), 1)) << 20;
  s.ShutdownGrace = std::chrono::seconds(count("HTTP_SHUTDOWN_GRACE_SECONDS", static_cast<int>(s.ShutdownGrace.count()), 0));
  return s;
}

}  // namespace nd::config
