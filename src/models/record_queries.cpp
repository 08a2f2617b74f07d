/*
 * Builds the queries on release records: pattern matches on the JSON text of genres and styles,
 * lookups by seller and by release number, and a count. The pattern goes to the database as given,
 * so callers add the wildcards themselves.
 */
#include "models/record_queries.hpp"

#include "core/ascii.hpp"
#include "models/listing_joins.hpp"

namespace nd::models {

Result<std::vector<Record>> records_matching_genre_or_style(database::Session& s, const std::string& pattern,
                                                            std::int64_t limit) {
  // Only genres and styles are selected, so do not rely on other fields, such as ID, in the
  // returned records.
  return s.model<Record>()
      .named("records_matching_genre_or_style")
      .select("genres, styles")
      .where("genres::text ILIKE ? OR styles::text ILIKE ?", pattern, pattern)
      .plan_per_call()  // a short term wants a scan that stops early, a rare one the trigram indexes
      .limit(limit)
      .find();
}

Result<std::vector<Record>> records_matching_style(database::Session& s, const std::string& pattern,
                                                   std::int64_t limit) {
  return s.model<Record>()
      .named("records_matching_style")
      .select("styles")
      .where("styles::text ILIKE ?", pattern)
      .plan_per_call()
      .limit(limit)
      .find();
}

bool trigram_indexes_narrow(std::string_view term) {
  int run = 0;
  for (char c : term) {
    // Any other character restarts the run: "ab-cd1" counts 1, 2, 0, 1, 2, 3 and passes at the
    // last digit, while "ab-cd" never gets past 2.
    run = ascii::is_alnum(c) ? run + 1 : 0;
    if (run == 3) return true;
  }
  return false;
}

Result<std::vector<Record>> records_of_seller(database::Session& s, const std::string& seller) {
  // Sellers are reached through the listings, so the listing join has to come first.
  return s.model<Record>()
      .named("records_of_seller")
      .join(kJoinListingsOfRecord)
      .join(kJoinSellerOfListing)
      .where(kSellerNamed, seller)
      .find();
}

Result<Record> record_by_discogs_id(database::Session& s, const std::string& discogs_id) {
  return s.model<Record>().named("record_by_discogs_id").where("discogs_id = ?", discogs_id).first();
}

Result<std::int64_t> count_records(database::Session& s) { return s.model<Record>().named("count_records").count(); }

Result<database::Statement> count_records_statement(database::Session& s) {
  return s.model<Record>().named("count_records").count_statement();
}

}  // namespace nd::models
