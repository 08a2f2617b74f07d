/*
 * Follows a marketplace listing through the scraper's steps: decode_inventory_response turns a
 * page of JSON into typed listings, is_keeper decides which are worth keeping, and parse_listing
 * flattens a listing and its release into one record. The steps are tested separately, with
 * listings built by hand for the filter and the parser. Decoding is lenient about unknown, absent
 * and null keys but strict about types, where one wrong value rejects the page. The random pause
 * between listings is checked against its bounds.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "scraper/listing.hpp"
#include "scraper/types.hpp"
#include "support/recording_sleeper.hpp"

namespace nd::scraper {
namespace {

using std::chrono::milliseconds;

// Sets the four values that the filter cases vary and leaves the rest at their defaults.
// fullListing() builds on it.
DiscogsListing listing(std::vector<std::string> formats, std::string condition, std::int64_t wants,
                       std::int64_t haves) {
  DiscogsListing l;
  l.Release.Format = std::move(formats);
  l.Condition = std::move(condition);
  l.Release.Stats.Community.InWantlist = wants;
  l.Release.Stats.Community.InCollection = haves;
  return l;
}

TEST(KeeperFilter, AppliesFormatConditionAndDemandTests) {
  struct Case {
    const char* name;
    DiscogsListing listing;
    bool keep;
  };
  // A listing is kept when a format entry contains "LP" in capitals, the condition equals an
  // accepted text exactly, and wants exceed haves. So 5 wants against 2 haves passes while 5
  // against 5 does not. The format test is a plain substring search, which is why "HELP!" passes.
  const Case cases[] = {
      {"LP inside a longer entry", listing({"Vinyl", "2xLP, Album"}, "Very Good (VG)", 5, 2), true},
      {"equal wants and haves", listing({"Vinyl", "2xLP, Album"}, "Very Good (VG)", 5, 5), false},
      {"fewer wants than haves", listing({"LP"}, "Near Mint (NM or M-)", 1, 2), false},
      {"each accepted condition: NM", listing({"LP"}, "Near Mint (NM or M-)", 3, 0), true},
      {"each accepted condition: VG+", listing({"LP"}, "Very Good Plus (VG+)", 3, 0), true},
      {"each accepted condition: G+", listing({"LP"}, "Good Plus (G+)", 3, 0), true},
      {"mint is not accepted", listing({"LP"}, "Mint (M)", 3, 0), false},
      {"condition differs by case", listing({"LP"}, "very good (vg)", 3, 0), false},
      {"condition with a trailing space", listing({"LP"}, "Very Good (VG) ", 3, 0), false},
      {"empty condition", listing({"LP"}, "", 3, 0), false},
      {"lower-case lp", listing({"Vinyl", "lp"}, "Very Good (VG)", 3, 0), false},
      {"no LP entry", listing({"Vinyl", "12\"", "Single"}, "Very Good (VG)", 3, 0), false},
      {"no format at all", listing({}, "Very Good (VG)", 3, 0), false},
      {"LP as part of a word", listing({"HELP!"}, "Very Good (VG)", 3, 0), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_keeper(c.listing), c.keep) << c.name;
}

// Base record for the parser tests, which change single fields of a copy. The listing ID 777 and
// the release ID 4242 differ on purpose, so that a mix-up of the two shows.
DiscogsListing fullListing() {
  DiscogsListing l = listing({"2xLP, Album"}, "Very Good Plus (VG+)", 9, 4);
  l.ID = 777;
  l.Price = {23.5, "EUR"};
  l.Seller.Username = "vinylvault";
  l.Release.ID = 4242;
  l.Release.Artist = "Artist";
  l.Release.Title = "Title";
  l.Release.Year = 1977;
  l.Release.Label = {"A", "B"};
  l.Release.CatalogNumber = "CAT-1";
  l.Release.Genres = {"Jazz", "Funk / Soul"};
  l.Release.Styles = {"Fusion"};
  return l;
}

TEST(ParseListing, FillsEveryFieldFromTheListingAndItsRelease) {
  auto before = std::chrono::system_clock::now();
  ParsedListing p = parse_listing(fullListing());

  EXPECT_EQ(p.DiscogsID, 4242);  // the release, not the listing
  EXPECT_EQ(p.MediaCondition, "Very Good Plus (VG+)");
  EXPECT_EQ(p.RecordPrice, 23.5);
  EXPECT_EQ(p.Currency, "EUR");
  EXPECT_EQ(p.Seller, "vinylvault");
  EXPECT_EQ(p.Artist, "Artist");
  EXPECT_EQ(p.Title, "Title");
  EXPECT_EQ(p.Format, "LP");  // whatever the entry said
  EXPECT_EQ(p.Label, "A, B");
  EXPECT_EQ(p.Catno, "CAT-1");
  EXPECT_EQ(p.Wants, 9);
  EXPECT_EQ(p.Haves, 4);
  EXPECT_EQ(p.Genres, (std::vector<std::string>{"Jazz", "Funk / Soul"}));
  EXPECT_EQ(p.Styles, (std::vector<std::string>{"Fusion"}));
  EXPECT_EQ(p.Year, 1977);
  EXPECT_EQ(p.SuggestedPrice, "");
  // The start time is cut to whole seconds so that a stamp without fractions passes. With a start
  // of 10.7 s, a stamp of 10 s equals the cut value but would lie below the uncut one.
  EXPECT_GE(p.ScrapedAt.to_sys(), std::chrono::time_point_cast<std::chrono::seconds>(before));
}

// The crawl takes this pause once per retained listing (see the crawl
// tests for the count).
TEST(ListingPause, Between500And999Milliseconds) {
  // The pause varies from call to call, so many draws are checked against both bounds, which are
  // themselves allowed.
  for (int i = 0; i < 200; ++i) {
    auto d = listing_pause();
    EXPECT_GE(d, milliseconds(500));
    EXPECT_LE(d, milliseconds(999));
  }
}

TEST(ParseListing, SuggestedPriceUsesOnlyTheVeryGoodPlusEntry) {
  struct Case {
    const char* name;
    std::optional<DiscogsPriceSuggestions> suggestions;
    std::string want;
  };
  // The first member of DiscogsPriceSuggestions is the Very Good Plus price and the second the
  // Near Mint one. The text has two decimals and then the currency, so 19.999 GBP becomes "20.00
  // GBP". Without a Very Good Plus price the result is empty, even when the other is given.
  const Case cases[] = {
      {"no suggestions", std::nullopt, ""},
      {"only near mint", DiscogsPriceSuggestions{std::nullopt, DiscogsPrice{30, "USD"}}, ""},
      {"whole value", DiscogsPriceSuggestions{DiscogsPrice{7, "USD"}, std::nullopt}, "7.00 USD"},
      {"one decimal", DiscogsPriceSuggestions{DiscogsPrice{12.5, "EUR"}, DiscogsPrice{30, "EUR"}}, "12.50 EUR"},
      {"rounds up", DiscogsPriceSuggestions{DiscogsPrice{19.999, "GBP"}, std::nullopt}, "20.00 GBP"},
  };
  for (const auto& c : cases) {
    DiscogsListing l = fullListing();
    l.Release.PriceSuggestions = c.suggestions;
    EXPECT_EQ(parse_listing(l).SuggestedPrice, c.want) << c.name;
  }
}

TEST(ParseListing, EmptyLabelsAndMissingYear) {
  DiscogsListing l = fullListing();
  l.Release.Label.clear();
  l.Release.Year = 0;
  // No entry contains "LP" here, yet the parsed format is still "LP": the parser writes a constant
  // and leaves the format test to is_keeper.
  l.Release.Format = {"2 x Vinyl"};
  ParsedListing p = parse_listing(l);
  EXPECT_EQ(p.Label, "");
  EXPECT_EQ(p.Year, 0);
  EXPECT_EQ(p.Format, "LP");
}

TEST(InventoryPageDecoding, ReadsTheFieldsOfAMarketplacePage) {
  // The raw string needs its own delimiter because the condition text contains a parenthesis
  // followed by a quote, which would end a plain one. Unknown keys are skipped at several depths,
  // and decoding stops after the first complete JSON value, so the words behind it do no harm.
  auto page = decode_inventory_response(R"json({
    "pagination": {"page": 2, "pages": 7, "per_page": 100, "items": 650,
                   "urls": {"next": "n", "prev": "p"}},
    "listings": [{
      "id": 1001, "status": "For Sale", "condition": "Near Mint (NM or M-)", "uri": "u",
      "price": {"value": 12.5, "currency": "EUR"},
      "seller": {"id": 5, "username": "seller1", "uri": "s", "stats": {"rating": "100"}},
      "release": {"id": 42, "title": "T", "artist": "A", "year": 1999, "format": ["LP", "Album"],
                  "label": ["L1"], "catno": "C1", "genre": ["Rock"], "style": ["Punk"],
                  "stats": {"community": {"in_wantlist": 10, "in_collection": 3}},
                  "price_suggestions": {"Very Good Plus (VG+)": {"value": 9, "currency": "EUR"}},
                  "thumbnail": "ignored"},
      "unknown": [1, 2, {"deep": null}]
    }]
  } trailing text is not read)json");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Pagination.Pages, 7);
  EXPECT_EQ(page->Pagination.Items, 650);
  EXPECT_EQ(page->Pagination.URLs.Next, "n");
  // Has to be fatal, since the next line takes the first element.
  ASSERT_EQ(page->Listings.size(), 1u);
  const DiscogsListing& l = page->Listings[0];
  EXPECT_EQ(l.ID, 1001);
  EXPECT_EQ(l.Price.Value, 12.5);
  EXPECT_EQ(l.Seller.Username, "seller1");
  EXPECT_EQ(l.Release.ID, 42);
  EXPECT_EQ(l.Release.Year, 1999);
  EXPECT_EQ(l.Release.Format, (std::vector<std::string>{"LP", "Album"}));
  EXPECT_EQ(l.Release.CatalogNumber, "C1");
  EXPECT_EQ(l.Release.Stats.Community.InWantlist, 10);
  ASSERT_TRUE(l.Release.PriceSuggestions);
  ASSERT_TRUE(l.Release.PriceSuggestions->VeryGoodPlus);
  EXPECT_EQ(l.Release.PriceSuggestions->VeryGoodPlus->Value, 9);
  // The suggestions object is present but names one condition, so the other price stays empty
  // instead of becoming zero.
  EXPECT_FALSE(l.Release.PriceSuggestions->NearMint);
}

TEST(InventoryPageDecoding, AbsentAndNullKeysLeaveZeroValues) {
  // Nulls stand in for numbers, text, arrays and whole objects, and the second listing has no keys
  // at all. Both forms must give zero, empty text, an empty list or an empty optional, never an
  // error.
  auto page = decode_inventory_response(R"({"listings": [
      {"release": {"id": 3, "year": null, "format": null, "title": null, "price_suggestions": null,
                   "stats": null}, "price": null},
      {}], "pagination": null})");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Listings.size(), 2u);
  const DiscogsRelease& r = page->Listings[0].Release;
  EXPECT_EQ(r.ID, 3);
  EXPECT_EQ(r.Year, 0);
  EXPECT_TRUE(r.Format.empty());
  EXPECT_EQ(r.Title, "");
  EXPECT_FALSE(r.PriceSuggestions);
  EXPECT_EQ(r.Stats.Community.InWantlist, 0);
  EXPECT_EQ(page->Listings[1].Release.ID, 0);
  EXPECT_EQ(page->Pagination.Pages, 0);
}

TEST(InventoryPageDecoding, AValueOfTheWrongTypeFailsThePage) {
  // Integer fields take plain integer notation: 12.0 and 1e2 fail although their values are whole,
  // and 9223372036854775808 is one above the signed 64-bit maximum. Fields with a fractional value
  // still need a number, so "12.50" in quotes fails. The last three bodies are a top-level array,
  // text that is not JSON and an empty body.
  const char* cases[] = {
      R"({"pagination": {"pages": 12.0}})",
      R"({"pagination": {"pages": 1e2}})",
      R"({"pagination": {"pages": "3"}})",
      R"({"pagination": {"pages": 9223372036854775808}})",
      R"({"listings": {"0": {}}})",
      R"({"listings": [{"release": {"format": "LP"}}]})",
      R"({"listings": [{"release": {"year": "1999"}}]})",
      R"({"listings": [{"release": {"stats": {"community": {"in_wantlist": 1.5}}}}]})",
      R"({"listings": [{"price": {"value": "12.50"}}]})",
      R"({"listings": [{"condition": 5}]})",
      R"json({"listings": [{"release": {"price_suggestions": {"Very Good Plus (VG+)": 7}}}]})json",
      R"({"listings": [17]})",
      R"([])",
      R"(not json)",
      R"()",
  };
  for (const char* body : cases) EXPECT_FALSE(decode_inventory_response(body)) << body;
}

TEST(InventoryPageDecoding, ErrorNamesTheField) {
  // The path uses the JSON key names and counts from zero, so the second listing is listings[1].
  auto page = decode_inventory_response(R"({"listings": [{}, {"release": {"year": 1999.5}}]})");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "json: cannot decode number into field listings[1].release.year of type integer");
}

}  // namespace
}  // namespace nd::scraper
