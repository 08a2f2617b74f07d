/*
 * Splits a comma-separated replica list into host and port pairs, and writes such a pair back as
 * text that parses to the same pair.
 */
#include "config/replica_settings.hpp"

#include "core/ascii.hpp"

namespace nd::config {
namespace {

ReplicaAddress parse_one(std::string_view item, std::string_view default_port) {
  ReplicaAddress a;
  // Brackets keep an IPv6 host's own colons apart from the port's: "[::1]:5433" gives "::1" and
  // "5433". Without a closing bracket the whole item becomes the host.
  if (item.starts_with('[')) {
    const std::size_t close = item.find(']');
    if (close != std::string_view::npos) {
      a.Host = std::string(item.substr(1, close - 1));
      std::string_view rest = item.substr(close + 1);
      a.Port = std::string(rest.starts_with(':') ? rest.substr(1) : std::string_view());
    } else {
      a.Host = std::string(item);
    }
  } else if (const std::size_t colon = item.rfind(':'); colon != std::string_view::npos) {
    a.Host = std::string(item.substr(0, colon));
    a.Port = std::string(item.substr(colon + 1));
  } else {
    a.Host = std::string(item);
  }
  // Covers "db2", "db2:" and "[::1]" alike, since each leaves the port empty.
  if (a.Port.empty()) a.Port = std::string(default_port);
  return a;
}

}  // namespace

std::vector<ReplicaAddress> parse_replica_addresses(std::string_view text, std::string_view default_port) {
  std::vector<ReplicaAddress> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view item = ascii::trim(text.substr(0, comma), ascii::kWhiteSpace);
    // After the last item the text becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (!item.empty()) out.push_back(parse_one(item, default_port));
  }
  return out;
}

std::string address_text(const ReplicaAddress& address) {
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + address.Port;
}

}  // namespace nd::config
