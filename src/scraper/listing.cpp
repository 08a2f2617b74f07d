/*
 * Decides which marketplace listings are worth keeping and flattens them into ParsedListing
 * records. is_keeper is the filter and parse_listing the conversion; neither calls the other, so
 * the caller has to filter first. listing_pause supplies a randomised delay and does not itself
 * wait.
 */
#include "scraper/listing.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "scraper/pacing.hpp"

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
bool is_lp(const std::vector<std::string>& formats) {
  return std::ranges::any_of(formats, [](const std::string& f) { return f.find("LP") != std::string::npos; });
}

// Compares the full text, case included, so "VG+" alone does not match "Very Good Plus (VG+)".
bool good_condition(const std::string& condition) {
  return std::ranges::find(kGoodConditions, condition) != kGoodConditions.end();
}

// Empty when the release has no suggestions or none for this grade. Otherwise the value is rounded
// to two decimals: 12.5 in USD gives "12.50 USD".
std::string suggested_price(const DiscogsRelease& release) {
  if (!release.PriceSuggestions || !release.PriceSuggestions->VeryGoodPlus) return "";
  const DiscogsPrice& vg_plus = *release.PriceSuggestions->VeryGoodPlus;
  return fmt::format("{:.2f} {}", vg_plus.Value, vg_plus.Currency);
}

// Two labels "A" and "B" become "A, B"; no labels give an empty string.
std::string label(const std::vector<std::string>& labels) { return fmt::format("{}", fmt::join(labels, ", ")); }

}  // namespace

bool is_keeper(const DiscogsListing& listing) {
  // The comparison below is strict: 10 wants against 10 copies held is rejected, 11 against 10
  // passes.
  const auto& community = listing.Release.Stats.Community;
  return is_lp(listing.Release.Format) && good_condition(listing.Condition) &&
         community.InWantlist > community.InCollection;
}

std::chrono::milliseconds listing_pause() { return random_pause(kListingPauseMin, kListingPauseSpread); }

ParsedListing parse_listing(const DiscogsListing& listing) {

  const DiscogsRelease& release = listing.Release;
  ParsedListing parsed;
  parsed.DiscogsID = release.ID;
  parsed.MediaCondition = listing.Condition;
  parsed.RecordPrice = listing.Price.Value;
  parsed.Currency = listing.Price.Currency;
  parsed.Seller = listing.Seller.Username;
  parsed.Artist = release.Artist;
  parsed.Title = release.Title;
  // Fixed text, not taken from release.Format, so it holds only for listings that passed
  // is_keeper. "2xLP" is recorded as "LP" too.
  parsed.Format = "LP";
  parsed.Label = label(release.Label);
  parsed.Catno = release.CatalogNumber;
  parsed.Wants = release.Stats.Community.InWantlist;
  parsed.Haves = release.Stats.Community.InCollection;
  parsed.Genres = release.Genres;
  parsed.Styles = release.Styles;
  parsed.Year = release.Year;
  parsed.SuggestedPrice = suggested_price(release);
  // The moment of conversion in local time, so listings from one page can carry different stamps.
  parsed.ScrapedAt = Timestamp::now_local();
  return parsed;
}

}  // namespace nd::scraper
