/*
 * Reads listings for display, export and evaluation, and marks them as evaluated. Queries that
 * return listings with their relations start from with_record_and_seller and add a name, a filter
 * and an order. Random listings take two steps: random_listing_ids picks the ids, then the rows
 * are loaded and put back in the order drawn. The export and the counts come in two forms, one
 * that runs at once and one that only builds the statement for a batch, both from the same SQL or
 * query.
 */
#include "models/listing_queries.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "database/database.hpp"
#include "models/embedded_queries.hpp"
#include "models/listing_joins.hpp"

namespace nd::models {
namespace {

// The price arrives as a double and is rounded to cents as a numeric before comparing, so
// 19.989999999 still matches a stored 19.99.
constexpr std::string_view kSameListing =
    "seller_id = ? AND record_id = ? AND record_price = round(?::numeric, 2) AND media_condition = ?";
constexpr std::string_view kBestScoreFirst = "score DESC";

// Left joins: the export keeps a listing whose record or seller is gone,
// as loading them separately did. Columns in ExportColumn's order.
constexpr database::Sql kExportedListings{
    "SELECT discogs_listing.id, discogs_record.artist, discogs_record.title, discogs_record.label, "
    "discogs_record.format, discogs_record.year, discogs_seller.name, discogs_listing.record_price, "
    "discogs_listing.media_condition, discogs_listing.score, discogs_listing.kept, discogs_listing.evaluated "
    "FROM discogs_listing "
    "LEFT JOIN discogs_record ON discogs_listing.record_id = discogs_record.id "
    "LEFT JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id "
    "ORDER BY discogs_listing.id DESC LIMIT ?",
    database::Sql::Name{"exported_listings"}};
// The inner LIMIT ends the scan early, so the cost follows the limit and not the size of the
// table.
constexpr database::Sql kFewListings{"SELECT count(*) FROM (SELECT 1 FROM discogs_listing LIMIT ?) AS t",
                                     database::Sql::Name{"random_listings_available"}};
constexpr database::Sql kAllListingIdsShuffled{"SELECT id FROM discogs_listing ORDER BY random()",
                                               database::Sql::Name{"random_listings_all"}};
// With an empty array `<> ALL` is true for each row, so this also works when no id has been chosen
// yet.
constexpr database::Sql kRestShuffled{
    "SELECT id FROM discogs_listing WHERE id <> ALL (?) ORDER BY random() LIMIT ?",
    database::Sql::Name{"random_listings_rest"}};
constexpr database::Sql::Name kDrawRound{"random_listings_round"};

// Random sampling (db/README.md): rounds of uniform draws over the id
// range, 3n draws first, four times more each round.
constexpr int kDrawRounds = 8;
// For n = 10 the rounds draw 30, 120, 480 and so on up to 491,520 in the eighth, 655,350 in all.
// The growth lets sparse ids be found in few round trips, while dense ones usually need just the
// first round.
constexpr std::int64_t kFirstDrawsPerWanted = 3;
constexpr std::int64_t kDrawGrowth = 4;

// Takes the query's result as it is, so callers can pass a failed one straight in and get its
// error back.
Result<std::vector<std::int64_t>> ids_of(const Result<database::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> ids;
  ids.reserve(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    auto id = rows->get<std::int64_t>(r, 0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

// One round of db/queries/random_listings.sql: ids not yet chosen, in the
// order drawn, at most `wanted`.
Result<std::vector<std::int64_t>> draw_round(database::Session& s, std::int64_t draws,
                                             const std::vector<std::int64_t>& chosen, std::int64_t wanted) {
  // The SQL comes from an embedded file and not from a Sql constant, so the parameters are encoded
  // and the statement put together by hand. Their order in the list is $1, $2, $3 of that file.
  auto chosen_param = database::to_param(chosen);
  auto draws_param = database::to_param(draws);
  auto wanted_param = database::to_param(wanted);
  if (!chosen_param || !draws_param || !wanted_param) return fail("cannot encode the random draw");
  return ids_of(s.run({std::string(sql::random_listings_round()),
                       {*draws_param, *chosen_param, *wanted_param},
                       true,
                       std::string(kDrawRound.view())}));
}

// n distinct listing ids, each listing equally likely, in the order drawn.
// The work is the number of draws, which depends on how densely the ids
// are used, not on the size of the table.
Result<std::vector<std::int64_t>> random_listing_ids(database::Session& s, std::int64_t n) {
  // Counting up to n + 1 tells "at most n" from "more than n". For n = 10, a table of 7 gives 7
  // and one of 500 gives 11.
  auto few = s.raw(kFewListings, n + 1);
  if (!few) return std::unexpected(few.error());
  auto available = few->get<std::int64_t>(0, 0);
  if (!available) return std::unexpected(available.error());
  // Here all listings are wanted, so shuffling the whole table sorts at most about n rows, and
  // drawing would waste rounds on the last few ids.
  if (*available <= n) return ids_of(s.raw(kAllListingIdsShuffled));

  std::vector<std::int64_t> chosen;
  std::int64_t draws = kFirstDrawsPerWanted * n;
  for (int round = 0; round < kDrawRounds && std::ssize(chosen) < n; ++round, draws *= kDrawGrowth) {
    // Passing the ids already chosen and just the missing number keeps the result distinct and
    // within n: with 7 of 10 found, the next round asks for 3 others.
    auto drawn = draw_round(s, draws, chosen, n - std::ssize(chosen));
    if (!drawn) return std::unexpected(drawn.error());
    chosen.insert(chosen.end(), drawn->begin(), drawn->end());
  }
  if (std::ssize(chosen) < n) {
    // Ids so sparse that draws keep missing: sort what is left.
    auto rest = ids_of(s.raw(kRestShuffled, chosen, n - std::ssize(chosen)));
    if (!rest) return std::unexpected(rest.error());
    chosen.insert(chosen.end(), rest->begin(), rest->end());
  }
  // Can hold fewer than n ids if listings are deleted after the count above.
  return chosen;
}

// The listings in the order of `ids` (those that still exist).
std::vector<Listing> in_order(std::vector<Listing> listings, const std::vector<std::int64_t>& ids) {
  // The rows were selected by these ids, so each lookup in the sort finds its entry and operator[]
  // adds none.
  std::unordered_map<std::int64_t, std::size_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], i);
  std::ranges::sort(listings, {}, [&](const Listing& l) { return position[static_cast<std::int64_t>(l.ID)]; });
  return listings;
}

// Shared by the count and its statement form, so both use one definition of unevaluated.
database::Query<Listing> unevaluated(database::Session& s) {
  return s.model<Listing>().where("evaluated = ?", false);
}

}  // namespace

// Returns a query not yet run; the caller finishes it with first or find. Preloading fills the
// record and seller of the listings found, which would otherwise stay at zero values.
database::Query<Listing> with_record_and_seller(database::Session& s) {
  return s.model<Listing>().preload("Record").preload("Seller");
}

Result<Listing> listing_with_relations(database::Session& s, std::int64_t id) {
  return with_record_and_seller(s).named("listing_with_relations").where("id = ?", id).first();
}

Result<std::vector<Listing>> best_scored(database::Session& s, std::int64_t n) {
  return with_record_and_seller(s).named("best_scored_listings").order(kBestScoreFirst).limit(n).find();
}

Result<std::vector<Listing>> random_listings(database::Session& s, std::int64_t n) {
  auto ids = random_listing_ids(s, n);
  if (!ids) return std::unexpected(ids.error());
  // An empty table ends here, without a second query for no ids.
  if (ids->empty()) return std::vector<Listing>{};
  auto listings = with_record_and_seller(s).named("random_listings").where("id = ANY(?)", *ids).find();
  if (!listings) return std::unexpected(listings.error());
  // `id = ANY` promises no order: for ids 42, 7, 19 the rows may come as 7, 19, 42 and are sorted
  // back. A listing deleted since the draw is simply absent.
  return in_order(std::move(*listings), *ids);
}

Result<Listing> best_positive_scored(database::Session& s) {
  return with_record_and_seller(s).named("best_positive_scored").where("score > ?", 0).order(kBestScoreFirst).first();
}

Result<database::Rows> exported_listings(database::Session& s, std::int64_t n) {
  return s.raw(kExportedListings, n);
}

// Builds the statement that exported_listings runs, without sending it, in the form
// batch_after_version and batch_at_one_version take.
Result<database::Statement> exported_listings_statement(std::int64_t n) {
  return database::make_statement(kExportedListings, {database::to_param(n)});
}

Result<std::vector<Listing>> listings_of_seller(database::Session& s, const std::string& seller) {
  return with_record_and_seller(s).named("listings_of_seller").join(kJoinSellerOfListing).where(kSellerNamed, seller).find();
}

Result<std::int64_t> count_listings(database::Session& s) { return s.model<Listing>().named("count_listings").count(); }

Result<std::int64_t> count_unevaluated(database::Session& s) { return unevaluated(s).named("count_unevaluated").count(); }

Result<database::Statement> count_listings_statement(database::Session& s) {
  return s.model<Listing>().named("count_listings").count_statement();
}

Result<database::Statement> count_unevaluated_statement(database::Session& s) {
  return unevaluated(s).named("count_unevaluated").count_statement();
}

// Updates in chunks to bound the size of one array parameter: 12,000 ids go as 5000, 5000 and
// 2000. No ids means no statement and a result of 0.
Result<std::int64_t> record_evaluations(database::Session& s, const std::vector<std::int64_t>& ids, bool kept) {
  constexpr std::size_t kIdsPerStatement = 5000;
  std::int64_t marked = 0;
  std::optional<Error> first_failure;
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const std::size_t n = std::min(kIdsPerStatement, ids.size() - from);
    const auto first = ids.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::int64_t> chunk(first, first + static_cast<std::ptrdiff_t>(n));
    auto updated = s.model<Listing>().named("record_evaluations").where("id = ANY(?)", chunk).updates({{"evaluated", true}, {"kept", kept}});
    if (updated) {
      marked += *updated;
    } else if (!first_failure) {
      // A failed chunk does not stop the loop; later chunks are still tried, and the first error
      // is the one reported.
      first_failure = std::move(updated.error());
    }
  }
  // An error hides the count, so it does not mean that nothing was marked: outside a transaction,
  // the chunks that succeeded stay written. Repeating the call with the same ids sets the same
  // values again.
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return marked;
}

Result<std::vector<std::string>> conditions_matching(database::Session& s, const std::string& pattern,
                                                     std::int64_t limit) {
  // The database removes duplicates and applies the limit.
  return s.model<Listing>()
      .named("conditions_matching")
      .where("media_condition ILIKE ?", pattern)
      .limit(limit)
      .pluck<std::string>("DISTINCT media_condition");
}

Result<Listing> same_listing(database::Session& s, std::uint64_t seller_id, std::uint64_t record_id, double price,
                             const std::string& media_condition) {
  // The arguments follow the placeholders of kSameListing. To keep this lookup and a following
  // insert from interleaving with another writer, lock_listing_writers must come first in the same
  // transaction.
  return s.model<Listing>().named("same_listing").where(kSameListing, seller_id, record_id, price, media_condition).first();
}

}  // namespace nd::models
