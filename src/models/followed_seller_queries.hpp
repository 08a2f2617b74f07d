#pragma once
// Every statement on the followed sellers and the crawl lease
// (followed_seller and crawl_lease, from
// db/migrations/007_followed_sellers.sql).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/timestamp.hpp"
#include "database/session.hpp"

namespace nd::models {

// A followed seller and its latest scheduled crawl.
struct FollowedSeller {
  std::string Seller;
  Timestamp FollowedAt;
  std::optional<Timestamp> LastCrawlStartedAt;
  std::optional<Timestamp> LastCrawlFinishedAt;
  std::optional<std::string> LastOutcome;  // running, finished, failed
  std::optional<std::string> LastError;
  std::optional<std::int64_t> LastStored;
  std::optional<std::int64_t> LastFailed;
};

// False when the seller was already followed.
Result<bool> follow_seller(database::Session& s, const std::string& seller);
// False when the seller was not followed.
Result<bool> unfollow_seller(database::Session& s, const std::string& seller);
// Every followed seller, first followed first.
Result<std::vector<FollowedSeller>> followed_sellers(database::Session& s);

// How many sellers are followed, and how many of them are due: never
// crawled by the schedule, or last crawled at least `interval` ago.
struct FollowCounts {
  std::int64_t followed = 0, due = 0;
};
Result<FollowCounts> follow_counts(database::Session& s, std::chrono::seconds interval);
// The due seller that waited longest, or none.
Result<std::optional<std::string>> next_due_seller(database::Session& s, std::chrono::seconds interval);

// Marks the seller's crawl as running from now; false when it is no longer
// followed.
Result<bool> begin_followed_crawl(database::Session& s, const std::string& seller);
// The outcome of the crawl begun last: finished with its counts, or failed
// with its error.
Status finish_followed_crawl(database::Session& s, const std::string& seller, std::int64_t stored,
                             std::int64_t failed);
Status fail_followed_crawl(database::Session& s, const std::string& seller, const std::string& error);
// Crawls still marked running, left so by an instance that stopped holding
// the lease before it could say how they ended, become failed ones; how
// many. Called by a new holder of the lease, before it crawls.
Result<std::int64_t> fail_abandoned_crawls(database::Session& s);

// The lease of the account (digested here, so the key itself is never
// stored): taken when free, expired, or already the holder's; renewed for
// `term` from now. False when another holder has it.
Result<bool> take_crawl_lease(database::Session& s, const std::string& account, const std::string& holder,
                              std::chrono::seconds term);
// Renews the holder's lease for `term` from now; false when it is no
// longer the holder's.
Result<bool> renew_crawl_lease(database::Session& s, const std::string& account, const std::string& holder,
                               std::chrono::seconds term);
// Gives the lease up, if the holder has it.
Status release_crawl_lease(database::Session& s, const std::string& account, const std::string& holder);

// Whether the tables exist (the migration is applied).
Result<bool> followed_seller_tables_present(database::Session& s);

}  // namespace nd::models
