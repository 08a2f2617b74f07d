#include "scraper/listing.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace nd::scraper {
namespace {

constexpr std::array<std::string_view, 4> kGoodConditions = {
    "Near Mint (NM or M-)",
    "Very Good Plus (VG+)",
    "Very Good (VG)",
    "Good Plus (G+)",
};

constexpr std::chrono::milliseconds kListingPauseMin{500};
constexpr std::chrono::milliseconds kListingPauseSpread{500};

// "LP" anywhere in an entry, case-sensitive: "2xLP" and "LP, Album" pass.
bool isLP(const std::vector<std::string>& formats) {
  return std::ranges::any_of(formats, [](const std::string& f) { return f.find("LP") != std::string::npos; });
}

bool goodCondition(const std::string& condition) {
  return std::ranges::find(kGoodConditions, condition) != kGoodConditions.end();
}

std::string suggestedPrice(const DiscogsRelease& release) {
  if (!release.PriceSuggestions || !release.PriceSuggestions->VeryGoodPlus) return "";
  const DiscogsPrice& vgPlus = *release.PriceSuggestions->VeryGoodPlus;
  return fmt::format("{:.2f} {}", vgPlus.Value, vgPlus.Currency);
}

std::string label(const std::vector<std::string>& labels) { return fmt::format("{}", fmt::join(labels, ", ")); }

}  // namespace

bool isKeeper(const DiscogsListing& listing) {
  const auto& community = listing.Release.Stats.Community;
  return isLP(listing.Release.Format) && goodCondition(listing.Condition) &&
         community.InWantlist > community.InCollection;
}

ParsedListing parseListing(const DiscogsListing& listing, const Sleeper& sleep) {
  sleep(PauseKind::listing, randomPause(kListingPauseMin, kListingPauseSpread));

  const DiscogsRelease& release = listing.Release;
  ParsedListing parsed;
  parsed.DiscogsID = release.ID;
  parsed.MediaCondition = listing.Condition;
  parsed.RecordPrice = listing.Price.Value;
  parsed.Currency = listing.Price.Currency;
  parsed.Seller = listing.Seller.Username;
  parsed.Artist = release.Artist;
  parsed.Title = release.Title;
  parsed.Format = "LP";
  parsed.Label = label(release.Label);
  parsed.Catno = release.CatalogNumber;
  parsed.Wants = release.Stats.Community.InWantlist;
  parsed.Haves = release.Stats.Community.InCollection;
  parsed.Genres = release.Genres;
  parsed.Styles = release.Styles;
  parsed.Year = release.Year;
  parsed.SuggestedPrice = suggestedPrice(release);
  parsed.ScrapedAt = Timestamp::now_local();
  return parsed;
}

}  // namespace nd::scraper
