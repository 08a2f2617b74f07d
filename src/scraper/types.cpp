/*
 * Turns the text of one inventory page into a DiscogsInventoryResponse. The body's first JSON
 * value is parsed, then one decoder is handed down through helpers that follow the nesting of the
 * page: listings with their price, seller and release, then the pagination block. The helpers
 * return nothing: they write straight into the output structs and leave failures in the shared
 * decoder, which is asked for its error once at the end. A path travels with the values to say
 * where in the page they sit.
 */
#include "scraper/types.hpp"

#include "json/reader.hpp"
#include "json/decode.hpp"

namespace nd::scraper {
namespace {

using json::join_path;

using Value = boost::json::value;
using Object = boost::json::object;

// A missing price leaves out at 0 with an empty currency, so callers that must tell "no price"
// from a price of 0 go through decode_optional_price.
void decode_price(json::Decoder& d, const Value* v, DiscogsPrice& out, const std::string& path) {
  d.object(v, path, [&](const Object& o) {
    d.number(d.field(o, "value"), out.Value, join_path(path, "value"));
    d.text(d.field(o, "currency"), out.Currency, join_path(path, "currency"));
  });
}

// A price that may be missing altogether: absent or null stays empty.
void decode_optional_price(json::Decoder& d, const Value* v, std::optional<DiscogsPrice>& out, const std::string& path) {
  // Tested before decoding because decode_price accepts null as well and would yield a price of 0,
  // which would then look like a real suggestion.
  if (v == nullptr || v->is_null()) return;
  DiscogsPrice price;
  decode_price(d, v, price, path);
  // A failed decode may have filled just one of the two fields, so the price is handed over only
  // while the decoder has no error. The decoder is shared, so an error from earlier in the page
  // holds it back too.
  if (!d.failed()) out = price;
}

void decode_release(json::Decoder& d, const Value* v, DiscogsRelease& r, const std::string& path) {
  d.object(v, path, [&](const Object& o) {
    d.integer(d.field(o, "id"), r.ID, join_path(path, "id"));
    d.text(d.field(o, "title"), r.Title, join_path(path, "title"));
    d.text(d.field(o, "artist"), r.Artist, join_path(path, "artist"));
    d.integer(d.field(o, "year"), r.Year, join_path(path, "year"));
    d.texts(d.field(o, "format"), r.Format, join_path(path, "format"));
    d.texts(d.field(o, "label"), r.Label, join_path(path, "label"));
    d.text(d.field(o, "catno"), r.CatalogNumber, join_path(path, "catno"));
    d.texts(d.field(o, "genre"), r.Genres, join_path(path, "genre"));
    d.texts(d.field(o, "style"), r.Styles, join_path(path, "style"));
    // The two counts sit two objects deep, under stats.community. If either object is absent, both
    // counts keep their 0.
    std::string stats = join_path(path, "stats");
    d.object(d.field(o, "stats"), stats, [&](const Object& s) {
      std::string community = join_path(stats, "community");
      d.object(d.field(s, "community"), community, [&](const Object& c) {
        d.integer(d.field(c, "in_wantlist"), r.Stats.Community.InWantlist, join_path(community, "in_wantlist"));
        d.integer(d.field(c, "in_collection"), r.Stats.Community.InCollection, join_path(community, "in_collection"));
      });
    });
    // Checked by hand so that PriceSuggestions stays empty for an absent or null key. An object
    // with neither grade, such as {}, still sets it, with both prices empty inside.
    const Value* suggestions = d.field(o, "price_suggestions");
    if (suggestions != nullptr && !suggestions->is_null()) {
      std::string sp = join_path(path, "price_suggestions");
      DiscogsPriceSuggestions ps;
      d.object(suggestions, sp, [&](const Object& s) {
        decode_optional_price(d, d.field(s, "Very Good Plus (VG+)"), ps.VeryGoodPlus, join_path(sp, "Very Good Plus (VG+)"));
        decode_optional_price(d, d.field(s, "Near Mint (NM or M-)"), ps.NearMint, join_path(sp, "Near Mint (NM or M-)"));
      });
      r.PriceSuggestions = ps;
    }
    d.text(d.field(o, "uri"), r.URI, join_path(path, "uri"));
  });
}

void decode_listing(json::Decoder& d, const Value* v, DiscogsListing& l, const std::string& path) {
  d.object(v, path, [&](const Object& o) {
    d.integer(d.field(o, "id"), l.ID, join_path(path, "id"));
    decode_price(d, d.field(o, "price"), l.Price, join_path(path, "price"));
    d.text(d.field(o, "condition"), l.Condition, join_path(path, "condition"));
    std::string seller = join_path(path, "seller");
    d.object(d.field(o, "seller"), seller, [&](const Object& s) {
      d.integer(d.field(s, "id"), l.Seller.ID, join_path(seller, "id"));
      d.text(d.field(s, "username"), l.Seller.Username, join_path(seller, "username"));
      d.text(d.field(s, "uri"), l.Seller.URI, join_path(seller, "uri"));
    });
    decode_release(d, d.field(o, "release"), l.Release, join_path(path, "release"));
    d.text(d.field(o, "uri"), l.URI, join_path(path, "uri"));
    d.text(d.field(o, "status"), l.Status, join_path(path, "status"));
  });
}

// The block occurs once per page, so its paths are plain literals. Missing counts stay 0, so a
// Pages of 0 may also mean that the page did not say.
void decode_pagination(json::Decoder& d, const Value* v, DiscogsPagination& p) {
  const std::string path = "pagination";
  d.object(v, path, [&](const Object& o) {
    d.integer(d.field(o, "page"), p.Page, "pagination.page");
    d.integer(d.field(o, "pages"), p.Pages, "pagination.pages");
    d.integer(d.field(o, "per_page"), p.PerPage, "pagination.per_page");
    d.integer(d.field(o, "items"), p.Items, "pagination.items");
    d.object(d.field(o, "urls"), "pagination.urls", [&](const Object& u) {
      d.text(d.field(u, "last"), p.URLs.Last, "pagination.urls.last");
      d.text(d.field(u, "next"), p.URLs.Next, "pagination.urls.next");
      d.text(d.field(u, "prev"), p.URLs.Prev, "pagination.urls.prev");
      d.text(d.field(u, "first"), p.URLs.First, "pagination.urls.first");
    });
  });
}

}  // namespace

Result<DiscogsInventoryResponse> decode_inventory_response(std::string_view body) {
  auto parsed = nd::json::parse_first(body);
  if (!parsed) return std::unexpected(parsed.error());

  DiscogsInventoryResponse page;
  json::Decoder d;
  d.object(&*parsed, "", [&](const Object& o) {
    d.list(d.field(o, "listings"), page.Listings, "listings",
           [&](const Value* e, DiscogsListing& l, const std::string& p) { decode_listing(d, e, l, p); });
    decode_pagination(d, d.field(o, "pagination"), page.Pagination);
  });
  // The one place where the helpers' failures surface. Without this test a page with a bad listing
  // would be returned half filled.
  if (d.failed()) return fail(*d.error());
  return page;
}

}  // namespace nd::scraper
