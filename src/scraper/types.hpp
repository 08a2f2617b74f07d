#pragma once
// The marketplace's inventory records as read from its JSON pages, and the
// two records a crawl hands to the rest of the system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timestamp.hpp"

namespace nd::scraper {

struct DiscogsPrice {
  double Value = 0;
  std::string Currency;
};

struct DiscogsSeller {
  std::int64_t ID = 0;
  std::string Username;
  std::string URI;
};

struct DiscogsCommunityStats {
  std::int64_t InWantlist = 0;    // users who want the record
  std::int64_t InCollection = 0;  // users who own it
};

struct DiscogsStats {
  DiscogsCommunityStats Community;
};

// Suggested prices keyed by the condition names themselves.
struct DiscogsPriceSuggestions {
  std::optional<DiscogsPrice> VeryGoodPlus;  // "Very Good Plus (VG+)"
  std::optional<DiscogsPrice> NearMint;      // "Near Mint (NM or M-)"
};

struct DiscogsRelease {
  std::int64_t ID = 0;  // the record's identity throughout a crawl
  std::string Title;
  std::string Artist;
  std::int64_t Year = 0;
  std::vector<std::string> Format;
  std::vector<std::string> Label;
  std::string CatalogNumber;  // "catno"
  std::vector<std::string> Genres;
  std::vector<std::string> Styles;
  DiscogsStats Stats;
  std::optional<DiscogsPriceSuggestions> PriceSuggestions;
  std::string URI;
};

struct DiscogsListing {
  std::int64_t ID = 0;  // the offer's own number, not the record's
  DiscogsPrice Price;
  std::string Condition;  // media condition
  DiscogsSeller Seller;
  DiscogsRelease Release;
  std::string URI;
  std::string Status;
};

struct DiscogsPaginationURLs {
  std::string Last;
  std::string Next;
  std::string Prev;
  std::string First;
};

struct DiscogsPagination {
  std::int64_t Page = 0;
  std::int64_t Pages = 0;
  std::int64_t PerPage = 0;
  std::int64_t Items = 0;
  DiscogsPaginationURLs URLs;
};

struct DiscogsInventoryResponse {
  std::vector<DiscogsListing> Listings;
  DiscogsPagination Pagination;
};

// Decodes the first JSON value of an inventory page. Unknown keys are
// ignored, absent or null ones leave zero values, and a value of the wrong
// JSON type (a fraction where an integer belongs included) fails the page.
Result<DiscogsInventoryResponse> decode_inventory_response(std::string_view body);

// One retained listing, ready to be stored.
struct ParsedListing {
  std::int64_t DiscogsID = 0;  // the release's ID
  std::string MediaCondition;
  double RecordPrice = 0;
  std::string Currency;
  std::string Seller;
  std::string Artist;
  std::string Title;
  std::string Format;  // always "LP"
  std::string Label;   // labels joined with ", "
  std::string Catno;
  std::int64_t Wants = 0;
  std::int64_t Haves = 0;
  std::vector<std::string> Genres;
  std::vector<std::string> Styles;
  std::int64_t Year = 0;
  std::string SuggestedPrice;  // "12.50 EUR", or empty
  Timestamp ScrapedAt;
};

// The outcome of one crawl.
struct ScraperResult {
  std::string Username;
  std::int64_t TotalRecords = 0;
  std::int64_t NewRecords = 0;
  std::vector<ParsedListing> Listings;
  std::string Error;
  bool Success = false;
  // Why the seller history could not be updated, when it could not.
  std::optional<nd::Error> HistoryError;
  // Filled in by whoever stores the listings (services/scraper_service):
  // listings written as new rows, and listings that could not be stored.
  std::int64_t Stored = 0;
  std::int64_t Failed = 0;
};

}  // namespace nd::scraper
