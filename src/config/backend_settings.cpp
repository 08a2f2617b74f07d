/*
 * Reads the database and HTTP client bounds from environment variables over the values of a fresh
 * BackendSettings. A variable that is unset or does not parse leaves its field as it was, so
 * nothing here fails or warns.
 */
#include "config/backend_settings.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "config/config.hpp"

namespace nd::config {
namespace {

// The number must fill the whole text: "250ms" stops at the "m" and gives def. Parsing is
// unsigned, so "-1" gives def too.
template <class T>
T whole_number(std::string_view key, T def) {
  std::string text = getEnv(key, "");
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return def;
  return static_cast<T>(value);
}

std::chrono::milliseconds millis(std::string_view key, std::chrono::milliseconds def) {
  return std::chrono::milliseconds(whole_number<std::int64_t>(key, def.count()));
}

}  // namespace

BackendSettings load_backend_settings() {
  BackendSettings s;
  s.PoolAcquireTimeout = millis("DB_POOL_ACQUIRE_TIMEOUT_MS", s.PoolAcquireTimeout);
  s.PoolIdleCloseAfter = millis("DB_POOL_IDLE_CLOSE_AFTER_MS", s.PoolIdleCloseAfter);
  s.ReadStatementTimeout = millis("DB_READ_TIMEOUT_MS", s.ReadStatementTimeout);
  s.WriteStatementTimeout = millis("DB_WRITE_TIMEOUT_MS", s.WriteStatementTimeout);
  s.LockTimeout = millis("DB_LOCK_TIMEOUT_MS", s.LockTimeout);
  s.ConnectTimeout = std::chrono::seconds(whole_number<std::int64_t>("DB_CONNECT_TIMEOUT_S", s.ConnectTimeout.count()));
  // Unset, empty, not a number or above the bound: the database's own.
  constexpr auto kUnset = std::numeric_limits<std::uint64_t>::max();
  // The fallback kUnset goes through the same comparison as a number that is too large, so both
  // skip the assignment and the optional stays empty.
  if (auto workers = whole_number<std::uint64_t>("DB_PARALLEL_WORKERS_PER_GATHER", kUnset);
      workers <= kMaxParallelWorkersPerGather) {
    s.ParallelWorkersPerGather = static_cast<int>(workers);
  }
  s.HttpMaxReplyBytes = whole_number<std::size_t>("HTTP_CLIENT_MAX_REPLY_BYTES", s.HttpMaxReplyBytes);
  return s;
}

}  // namespace nd::config
