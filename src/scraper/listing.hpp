#pragma once
// The keeper filter and the conversion every listing of a page goes through.

#include "scraper/pacing.hpp"
#include "scraper/types.hpp"

namespace nd::scraper {

// True when the listing is worth storing: an LP format entry, one of the
// four accepted media conditions, and more wants than haves.
bool isKeeper(const DiscogsListing& listing);

// Converts a retained listing. Pauses 500-999 ms first (through sleep),
// which paces a crawl; ScrapedAt is read after the pause.
ParsedListing parseListing(const DiscogsListing& listing, const Sleeper& sleep);

}  // namespace nd::scraper
