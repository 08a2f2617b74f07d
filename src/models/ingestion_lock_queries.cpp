#include "models/ingestion_lock_queries.hpp"

#include "database/database.hpp"

namespace nd::models {
namespace {

// Transaction-scoped advisory locks in the two-number key space, which
// nothing else here uses: class 1 holds seller names, class 2 release
// numbers, each hashed to 32 bits. Keyed rather than one lock for all
// ingestion, so crawls of different sellers never queue behind each other:
// - every listing, and every insert of a seller, shares the seller's key,
//   so a lookup-then-insert of either cannot interleave with another;
// - the release key makes two sellers' listings of one release take turns
//   instead of one failing on the record's unique index and retrying.
// A hash collision only makes two unrelated writers wait. Every writer
// takes the seller key first, in one statement, so they cannot deadlock.
// Cost: one round trip per listing, lost in the noise when uncontended;
// a crawl's page workers storing at once take turns in arrival order, a
// few milliseconds per listing, next to the crawl's half-second pause per
// listing.
constexpr database::Sql kLockSellerAndRelease{
    "SELECT pg_advisory_xact_lock(1, hashtext(?)), pg_advisory_xact_lock(2, hashtext(?))",
    database::Sql::Name{"lock_listing_writers"}};

}  // namespace

Status lock_listing_writers(database::Session& s, const std::string& seller_name, const std::string& release_key) {
  auto rows = s.raw(kLockSellerAndRelease, seller_name, release_key);
  if (!rows) return std::unexpected(rows.error());
  return ok();
}

}  // namespace nd::models
