// A marketplace inventory page, and the keeper filter and conversion every
// listing on it goes through.

#include "fuzz_input.hpp"
#include "scraper/listing.hpp"
#include "scraper/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto page = nd::scraper::decode_inventory_response(nd::fuzz::text(data, size));
  if (!page) return 0;
  for (const auto& listing : page->Listings) {
    if (nd::scraper::is_keeper(listing)) nd::scraper::parse_listing(listing);
  }
  return 0;
}
