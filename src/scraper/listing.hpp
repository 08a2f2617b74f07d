#pragma once
// The keeper filter and the conversion every listing of a page goes through.

#include <chrono>

#include "scraper/types.hpp"

namespace nd::scraper {

// True when the listing is worth storing: an LP format entry, one of the
// four accepted media conditions, and more wants than haves.
bool is_keeper(const DiscogsListing& listing);

// The pause a crawl takes before converting each retained listing:
// 500-999 ms, drawn anew each time.
std::chrono::milliseconds listing_pause();

// Converts a retained listing; ScrapedAt is the time of the call.
ParsedListing parse_listing(const DiscogsListing& listing);

}  // namespace nd::scraper
