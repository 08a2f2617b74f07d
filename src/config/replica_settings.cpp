/*
 * Reads the replica list and the bounds on using it. The list is split at commas, each item is
 * trimmed and then divided into host and port, with the primary's port filling any gap.
 * address_text goes the other way and writes a form that parse_replica_addresses can read again.
 */
#include "config/replica_settings.hpp"

#include <charconv>

#include "core/ascii.hpp"
#include "config/config.hpp"

namespace nd::config {
namespace {

std::chrono::milliseconds positive_millis(std::string_view key, std::chrono::milliseconds def) {
  std::string text = getEnv(key, "");
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value <= 0) return def;
  return std::chrono::milliseconds(value);
}

ReplicaAddress parse_one(std::string_view item, std::string_view default_port) {
  ReplicaAddress a;
  if (item.starts_with('[')) {
    const std::size_t close = item.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:5433" the bracket closes at 4, so the host is the three characters "::1" and
      // the rest is ":5433".
      a.Host = std::string(item.substr(1, close - 1));
      std::string_view rest = item.substr(close + 1);
      a.Port = std::string(rest.starts_with(':') ? rest.substr(1) : std::string_view());
    } else {
      a.Host = std::string(item);
    }
  } else if (const std::size_t colon = item.rfind(':'); colon != std::string_view::npos) {
    // The last colon is taken as the start of the port, which is why an IPv6 address has to be
    // written in brackets.
    a.Host = std::string(item.substr(0, colon));
    a.Port = std::string(item.substr(colon + 1));
  } else {
    a.Host = std::string(item);
  }
  // Covers "db1", "db1:" and "[::1]" alike, since each leaves the port empty.
  if (a.Port.empty()) a.Port = std::string(default_port);
  return a;
}

}  // namespace

std::vector<ReplicaAddress> parse_replica_addresses(std::string_view text, std::string_view default_port) {
  std::vector<ReplicaAddress> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = ascii::trim(text.substr(0, comma), ascii::kWhiteSpace);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Skipping empty items lets "a,,b" and a trailing comma through without producing a blank
    // host.
    if (!item.empty()) out.push_back(parse_one(item, default_port));
  }
  return out;
}

std::string address_text(const ReplicaAddress& address) {
  // Host names and IPv4 addresses contain no colon, so one in the host marks IPv6.
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + address.Port;
}

ReplicaSettings load_replica_settings(std::string_view default_port) {
  ReplicaSettings s;
  s.Servers = parse_replica_addresses(getEnv("DB_REPLICAS", ""), default_port);
  s.MaxLag = positive_millis("DB_REPLICA_MAX_LAG_MS", s.MaxLag);
  s.CheckInterval = positive_millis("DB_REPLICA_CHECK_INTERVAL_MS", s.CheckInterval);
  return s;
}

}  // namespace nd::config
