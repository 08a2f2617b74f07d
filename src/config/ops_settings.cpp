/*
 * Reads the two operability durations, each falling back to the default already in the struct.
 */
#include "config/ops_settings.hpp"

#include <charconv>

#include "config/config.hpp"

namespace nd::config {
namespace {

long long positive_or(std::string_view key, long long def) {
  std::string text = getEnv(key, "");
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The value is signed, so "-5" parses cleanly and only the last test turns it away, along with
  // "0"; "10s" fails the end test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return def;
  return value;
}

}  // namespace

OpsSettings load_ops_settings() {
  OpsSettings s;
  s.ReadinessTimeout = std::chrono::milliseconds(positive_or("READINESS_DB_TIMEOUT_MS", s.ReadinessTimeout.count()));
  s.CrawlProgressKeep = std::chrono::seconds(positive_or("CRAWL_PROGRESS_KEEP_SECONDS", s.CrawlProgressKeep.count()));
  return s;
}

}  // namespace nd::config
