/*
 * Builds rows for database tests field by field and hands each to stored(), which inserts it and
 * returns it as read back. The calls chain through IDs: a listing takes those of a seller and a
 * record, and a record of the day takes that of a listing.
 */
#include "support/sample_rows.hpp"

#include <utility>

namespace nd::test {

models::Seller SampleRowsTest::stored_seller(std::string name, std::string currency) {
  models::Seller s;
  s.Name = std::move(name);
  s.Currency = std::move(currency);
  return stored(std::move(s));
}

models::Record SampleRowsTest::stored_record(std::string discogs_id, std::string artist, std::string title) {
  models::Record r;
  r.DiscogsID = std::move(discogs_id);
  r.Artist = std::move(artist);
  r.Title = std::move(title);
  return stored(std::move(r));
}

models::Listing SampleRowsTest::stored_listing(std::uint64_t seller_id, std::uint64_t record_id, double price) {
  models::Listing l;
  l.SellerID = seller_id;
  l.RecordID = record_id;
  l.RecordPrice = price;
  l.MediaCondition = "Mint (M)";
  return stored(std::move(l));
}

models::RecordOfTheDay SampleRowsTest::stored_day(std::uint64_t listing_id, Timestamp date) {
  models::RecordOfTheDay d;
  d.Date = date;
  d.ListingID = listing_id;
  return stored(std::move(d));
}

}  // namespace nd::test
