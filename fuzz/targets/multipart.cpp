// A multipart/form-data body: the first line is the boundary, the rest the body.

#include "fuzz_input.hpp"
#include "http/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [boundary, body] = nd::fuzz::first_line(nd::fuzz::text(data, size));
  nd::http::parse_multipart_form(body, boundary);
  return 0;
}
