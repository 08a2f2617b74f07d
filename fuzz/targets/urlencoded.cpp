// Query strings and URL-encoded form bodies, and the percent decoding under them.

#include "fuzz_input.hpp"
#include "core/percent_encoding.hpp"
#include "http/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  auto values = nd::http::parse_urlencoded(input);
  if (!values.empty()) values.get_all(values.entries().front().first);
  nd::percent_decode(input, false);
  nd::percent_decode_keeping_malformed(input, true);
  return 0;
}
