#pragma once
// Every statement the service runs on listings (discogs_listing). Callers
// pass the pool (DB) or an open transaction (Tx).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "database/query_builder.hpp"
#include "database/rows.hpp"
#include "models/models.hpp"

namespace nd::models {

// A listing query that loads each listing's record and seller.
database::Query<Listing> with_record_and_seller(database::Session& s);

// The listing with its record and seller; not_found when there is none.
Result<Listing> listing_with_relations(database::Session& s, std::int64_t id);

// The n best-scored listings, with relations.
Result<std::vector<Listing>> best_scored(database::Session& s, std::int64_t n);
// n listings in random order, with relations.
Result<std::vector<Listing>> random_listings(database::Session& s, std::int64_t n);
// The best-scored listing with a positive score, with relations.
Result<Listing> best_positive_scored(database::Session& s);
// The cells of the listing export, in the order exported_listings returns
// them.
enum class ExportColumn : std::size_t {
  kListingId, kArtist, kTitle, kLabel, kFormat, kYear, kSeller, kPrice, kMediaCondition, kScore, kKept, kEvaluated,
};
// The exported columns of the n newest listings (highest id first), their
// record's and seller's joined in: one statement and no records built, for
// a download of thousands of rows. A listing whose record or seller row is
// gone is still there, with those cells NULL.
Result<database::Rows> exported_listings(database::Session& s, std::int64_t n);
// The same statement, for a batch.
Result<database::Statement> exported_listings_statement(std::int64_t n);
// Everything the seller of exactly this name offers, with relations.
Result<std::vector<Listing>> listings_of_seller(database::Session& s, const std::string& seller);

Result<std::int64_t> count_listings(database::Session& s);
Result<std::int64_t> count_unevaluated(database::Session& s);
// Their statements, for a Session::batch (read the rows with
// database::count_from).
Result<database::Statement> count_listings_statement(database::Session& s);
Result<database::Statement> count_unevaluated_statement(database::Session& s);

// Marks the listings evaluated with the user's keeper choice, one choice
// for all, a few thousand ids to a statement (so that each statement holds its row locks briefly). Ids of no
// listing change nothing; a failed statement does not stop the others.
// Returns the number of listings marked, or the first failure.
Result<std::int64_t> record_evaluations(database::Session& s, const std::vector<std::int64_t>& ids, bool kept);

// Distinct media conditions matching the ILIKE pattern, at most `limit`.
Result<std::vector<std::string>> conditions_matching(database::Session& s, const std::string& pattern,
                                                     std::int64_t limit);

// The stored listing with the same seller, record, price (compared as the
// column stores it, rounded to two decimals) and media condition.
Result<Listing> same_listing(database::Session& s, std::uint64_t seller_id, std::uint64_t record_id, double price,
                             const std::string& media_condition);

}  // namespace nd::models
