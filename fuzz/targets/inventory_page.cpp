// A marketplace inventory page, and the keeper filter and conversion every
// listing on it goes through.

#include "fuzz_input.hpp"
#include "scraper/listing.hpp"
#include "scraper/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = nd::scraper::decodeInventoryResponse(nd::fuzz::text(data, size));
  if (!page) return 0;
  const nd::scraper::Sleeper no_pause = [](nd::scraper::PauseKind, std::chrono::nanoseconds) {};
  for (const auto& listing : page->Listings) {
    if (nd::scraper::isKeeper(listing)) nd::scraper::parseListing(listing, no_pause);
  }
  return 0;
}
