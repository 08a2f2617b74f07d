#pragma once
// The peers whose forwarding headers (X-Forwarded-For, X-Real-IP) are
// believed when telling who the client is. Any other peer is the client.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/headers.hpp"

namespace nd::http {

class TrustedProxies {
 public:
  // No proxy trusted.
  TrustedProxies() = default;

  // "127.0.0.1/8,::1,10.0.0.0/8": addresses or CIDR ranges, separated by
  // commas; blanks and empty items are ignored. Fails on the first entry
  // that is neither.
  static Result<TrustedProxies> parse(std::string_view list);

  bool contains(std::string_view address) const;

  // The client's address. From a trusted peer: the rightmost address over
  // all X-Forwarded-For fields that is not a trusted proxy (the leftmost
  // when every one is; entries left of one that is not an address are not
  // read), else X-Real-IP when it holds an address. Otherwise, and when
  // neither header gives an address, the peer's own address.
  std::string client_ip(const Headers& headers, const std::string& peer) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    bool v6 = false;
    int prefix = 0;
  };
  std::vector<Range> ranges_;
};

// The address in its usual text form ("::ffff:10.0.0.1" reads as
// "10.0.0.1"); nothing when the text is not an IP address.
std::optional<std::string> normalize_ip(std::string_view text);

}  // namespace nd::http
