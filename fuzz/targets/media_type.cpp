// Content-Type and Content-Disposition values.

#include "fuzz_input.hpp"
#include "http/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The parameter lookup runs only on a value that parsed, so rejected input ends here.
  if (auto type = nd::http::parse_media_type(nd::fuzz::text(data, size))) type->param("boundary");
  return 0;
}
