/*
 * Decides which address counts as the client's: parse() turns a list into byte ranges, contains()
 * tests an address against them, and client_ip() applies that test to the peer and then to the
 * forwarded entries. Address text goes through parse_address(), which folds IPv4-mapped IPv6 into
 * plain IPv4, so both spellings of a host meet the same ranges. Without ranges, client_ip()
 * returns the peer unchanged.
 */
#include "http/trusted_proxies.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "core/ascii.hpp"

namespace nd::http {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

using ascii::trim;

}  // namespace

std::optional<std::string> normalize_ip(std::string_view text) {
  auto address = parse_address(trim(text));
  if (!address) return std::nullopt;
  return address->to_string();
}

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies proxies;
  for (std::string_view item : ascii::list_items(list)) {
    auto slash = item.find('/');
    auto address = parse_address(item.substr(0, slash));
    if (!address) return failf("invalid trusted proxy \"{}\"", item);
    Range range;
    range.v6 = address->is_v6();
    int max_prefix = range.v6 ? 128 : 32;
    range.prefix = max_prefix;
    if (slash != std::string_view::npos) {
      std::string_view bits = item.substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), range.prefix);
      // The number must fill the rest of the item: "/8x" stops early and fails. from_chars accepts
      // a minus sign, hence the lower bound.
      if (ec != std::errc{} || end != bits.data() + bits.size() || bits.empty() || range.prefix < 0 ||
          range.prefix > max_prefix) {
        return failf("invalid trusted proxy \"{}\"", item);
      }
    }
    if (range.v6) {
      auto b = address->to_v6().to_bytes();
      std::copy(b.begin(), b.end(), range.bytes.begin());
    } else {
      auto b = address->to_v4().to_bytes();
      std::copy(b.begin(), b.end(), range.bytes.begin());
    }
    proxies.ranges_.push_back(range);
  }
  return proxies;
}

bool TrustedProxies::contains(std::string_view text) const {
  auto address = parse_address(text);
  if (!address) return false;
  std::array<std::uint8_t, 16> bytes{};
  if (address->is_v6()) {
    auto b = address->to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    auto b = address->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  }
  for (const auto& range : ranges_) {
    if (range.v6 != address->is_v6()) continue;
    int full = range.prefix / 8;
    int rest = range.prefix % 8;
    bool match = std::equal(bytes.begin(), bytes.begin() + full, range.bytes.begin());
    if (match && rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      match = (bytes[full] & mask) == (range.bytes[full] & mask);
    }
    if (match) return true;
  }
  return false;
}

// Each proxy appends the address it was connected from, so the entries
// are read from the right; those a trusted proxy wrote end at the first
// address that is not one (the client) or at the first entry that is not an
// address (nothing left of it can be believed).
std::string TrustedProxies::client_ip(const Headers& headers, const std::string& peer) const {
  if (!contains(peer)) return peer;
  std::vector<std::string_view> hops;
  auto fields = headers.get_all("X-Forwarded-For");
  for (const auto& field : fields) {
    auto items = ascii::list_items(field);
    hops.insert(hops.end(), items.begin(), items.end());
  }
  std::optional<std::string> believed;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto ip = normalize_ip(*it);
    if (!ip) break;
    believed = std::move(ip);
    if (!contains(*believed)) break;
  }
  if (believed) return *believed;
  // Reached only when there were no entries or the rightmost was not an address.
  if (auto ip = normalize_ip(headers.get("X-Real-IP"))) return *ip;
  return peer;
}

}  // namespace nd::http
