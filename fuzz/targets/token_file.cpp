// The marketplace token file, read from disk as at start-up.

#include <fstream>

#include "fuzz_input.hpp"
#include "scraper/auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = nd::fuzz::scratch_dir() / nd::scraper::kTokenFileName;
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  nd::scraper::LoadTokens(file);
  return 0;
}
