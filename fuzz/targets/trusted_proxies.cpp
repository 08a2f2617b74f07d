// The TRUSTED_PROXIES setting: addresses and CIDR ranges, comma-separated.

#include "fuzz_input.hpp"
#include "http/trusted_proxies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto proxies = nd::http::TrustedProxies::parse(nd::fuzz::text(data, size));
  if (proxies) {
    // The peers mix IPv4, IPv6 and an IPv4 address mapped into IPv6, so each parsed list is
    // matched against every form.
    for (const char* peer : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::1", "::ffff:192.168.0.1"}) {
      proxies->contains(peer);
    }
  }
  return 0;
}
