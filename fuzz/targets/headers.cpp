// Request header fields as the router reads them: the first line is the
// peer's address, each further line "Name: value". The client's address
// is then taken from the forwarding headers when the peer is trusted, and
// is an address whenever the peer is one.

#include "fuzz_input.hpp"
#include "http/trusted_proxies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto proxies = *nd::http::TrustedProxies::parse("127.0.0.1/8,::1,10.0.0.0/8,fd00::/8");
  auto [peer, rest] = nd::fuzz::first_line(nd::fuzz::text(data, size));
  nd::http::Headers headers;
  while (!rest.empty()) {
    auto [line, next] = nd::fuzz::first_line(rest);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) headers.add(line.substr(0, colon), line.substr(colon + 1));
    rest = next;
  }
  std::string client = proxies.client_ip(headers, std::string(peer));
  if (nd::http::normalize_ip(peer)) ND_FUZZ_EXPECT(nd::http::normalize_ip(client).has_value(), client);
  return 0;
}
