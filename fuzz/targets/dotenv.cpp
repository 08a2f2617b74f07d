// The .env file read before the settings.

#include "config/dotenv.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nd::config::parse_dot_env(nd::fuzz::text(data, size));
  return 0;
}
