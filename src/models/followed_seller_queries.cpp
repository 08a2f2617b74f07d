/*
 * Keeps the crawl schedule and the crawl lease in the database, with no state in the process, so
 * instances that share the database see the same picture. A scheduled crawl goes from
 * next_due_seller to begin_followed_crawl, which marks the row running, and then to the finish or
 * fail call, which closes a row still marked so. The lease calls identify a lease by the md5 of
 * the account and change it under the holder's name. Yes-or-no answers come from the number of
 * rows a statement changed or returned.
 */
#include "models/followed_seller_queries.hpp"

#include "database/database.hpp"

namespace nd::models {
namespace {

using database::Sql;

// Due: never crawled by the schedule, or last begun `interval` seconds ago
// or longer. Longest waiting first, by the index followed_seller_due.
#define ND_FOLLOW_DUE "(last_crawl_started_at IS NULL OR last_crawl_started_at <= now() - ?::bigint * interval '1 second')"

// Following a seller twice inserts nothing and is no error: zero affected rows become false in
// changed_one. ON CONFLICT needs the unique index on seller.
constexpr Sql kFollow{"INSERT INTO followed_seller (seller) VALUES (?) ON CONFLICT (seller) DO NOTHING",
                      Sql::Name{"follow_seller"}};
constexpr Sql kUnfollow{"DELETE FROM followed_seller WHERE seller = ?", Sql::Name{"unfollow_seller"}};
constexpr Sql kFollowed{
    "SELECT seller, followed_at, last_crawl_started_at, last_crawl_finished_at, last_outcome, last_error,"
    " last_stored, last_failed FROM followed_seller ORDER BY followed_at, seller",
    Sql::Name{"followed_sellers"}};
// Shares its condition with the next-due query, so the due count and the seller picked follow the
// same rule.
constexpr Sql kCounts{"SELECT count(*), count(*) FILTER (WHERE " ND_FOLLOW_DUE ") FROM followed_seller",
                      Sql::Name{"follow_counts"}};
// PostgreSQL sorts nulls last in ascending order, so without NULLS FIRST a seller not yet crawled
// would wait behind those already crawled. The follow time and then the name break ties, which
// keeps the choice stable.
constexpr Sql kNextDue{"SELECT seller FROM followed_seller WHERE " ND_FOLLOW_DUE
                       " ORDER BY last_crawl_started_at NULLS FIRST, followed_at, seller LIMIT 1",
                       Sql::Name{"next_due_followed_seller"}};
// Moving the start time here, not at the end, stops the seller being due as soon as its crawl
// begins, so a crawl that fails also waits a full interval. The last result is cleared so that a
// running row does not show an older crawl's error or counts.
constexpr Sql kBegin{
    "UPDATE followed_seller SET last_crawl_started_at = now(), last_crawl_finished_at = NULL,"
    " last_outcome = 'running', last_error = NULL, last_stored = NULL, last_failed = NULL WHERE seller = ?",
    Sql::Name{"begin_followed_crawl"}};
// The test for 'running' keeps a late report from overwriting a crawl that was already closed, for
// example by fail_abandoned_crawls.
constexpr Sql kFinish{
    "UPDATE followed_seller SET last_crawl_finished_at = now(), last_outcome = 'finished', last_stored = ?,"
    " last_failed = ? WHERE seller = ? AND last_outcome = 'running'",
    Sql::Name{"finish_followed_crawl"}};
constexpr Sql kFail{
    "UPDATE followed_seller SET last_crawl_finished_at = now(), last_outcome = 'failed', last_error = ?"
    " WHERE seller = ? AND last_outcome = 'running'",
    Sql::Name{"fail_followed_crawl"}};
// Names no seller and no holder: it closes all rows marked running, so running it while another
// instance crawls would mark that live crawl failed too.
constexpr Sql kFailAbandoned{
    "UPDATE followed_seller SET last_crawl_finished_at = now(), last_outcome = 'failed',"
    " last_error = 'interrupted: the instance crawling it stopped' WHERE last_outcome = 'running'",
    Sql::Name{"fail_abandoned_followed_crawls"}};
// The upsert's WHERE leaves a lease that is live and someone else's alone:
// no row comes back then.
constexpr Sql kTakeLease{
    "INSERT INTO crawl_lease AS l (account, holder, expires_at) VALUES (md5(?), ?, now() + ?::bigint * interval "
    "'1 second') ON CONFLICT (account) DO UPDATE SET holder = excluded.holder, expires_at = excluded.expires_at"
    " WHERE l.holder = excluded.holder OR l.expires_at <= now() RETURNING holder",
    Sql::Name{"take_crawl_lease"}};
// Does not look at the expiry: a holder that renews late keeps the lease as long as nobody else
// has taken it over.
constexpr Sql kRenewLease{
    "UPDATE crawl_lease SET expires_at = now() + ?::bigint * interval '1 second' WHERE account = md5(?) AND holder = ?",
    Sql::Name{"renew_crawl_lease"}};
// Matching the holder keeps a late release from deleting a lease that has since passed to another
// instance.
constexpr Sql kReleaseLease{"DELETE FROM crawl_lease WHERE account = md5(?) AND holder = ?",
                            Sql::Name{"release_crawl_lease"}};
// to_regclass gives null for a missing table where naming the table directly would raise an error.
constexpr Sql kTablesPresent{
    "SELECT to_regclass('followed_seller') IS NOT NULL AND to_regclass('crawl_lease') IS NOT NULL",
    Sql::Name{"followed_seller_tables_present"}};

#undef ND_FOLLOW_DUE

// T is deduced from the field, so an optional field asks for an optional value and can take NULL.
// The field is left as it was when the cell cannot be read.
template <class T>
Status read_cell(const database::Rows& rows, std::size_t r, std::size_t c, T& out) {
  auto value = rows.get<T>(r, c);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return ok();
}

// Fits statements that match on a unique key, where the count is 0 or 1.
Result<bool> changed_one(Result<std::int64_t> affected) {
  if (!affected) return std::unexpected(affected.error());
  return *affected == 1;
}

}  // namespace

Result<bool> follow_seller(database::Session& s, const std::string& seller) {
  return changed_one(s.exec(kFollow, seller));
}

Result<bool> unfollow_seller(database::Session& s, const std::string& seller) {
  return changed_one(s.exec(kUnfollow, seller));
}

Result<std::vector<FollowedSeller>> followed_sellers(database::Session& s) {
  auto rows = s.raw(kFollowed);
  if (!rows) return std::unexpected(rows.error());
  std::vector<FollowedSeller> out(rows->size());
  for (std::size_t r = 0; r < rows->size(); ++r) {
    FollowedSeller& f = out[r];
    // The column numbers follow the select list of kFollowed; a column added or moved there must
    // change here too. One unreadable cell fails the whole list, with the error of the leftmost
    // bad column.
    Status read[] = {
        read_cell(*rows, r, 0, f.Seller),
        read_cell(*rows, r, 1, f.FollowedAt),
        read_cell(*rows, r, 2, f.LastCrawlStartedAt),
        read_cell(*rows, r, 3, f.LastCrawlFinishedAt),
        read_cell(*rows, r, 4, f.LastOutcome),
        read_cell(*rows, r, 5, f.LastError),
        read_cell(*rows, r, 6, f.LastStored),
        read_cell(*rows, r, 7, f.LastFailed),
    };
    for (Status& st : read) {
      if (!st) return std::unexpected(std::move(st.error()));
    }
  }
  return out;
}

Result<FollowCounts> follow_counts(database::Session& s, std::chrono::seconds interval) {
  auto rows = s.raw(kCounts, static_cast<std::int64_t>(interval.count()));
  if (!rows) return std::unexpected(rows.error());
  auto followed = rows->get<std::int64_t>(0, 0);
  auto due = rows->get<std::int64_t>(0, 1);
  if (!followed || !due) return fail("unexpected row in the follow counts");
  return FollowCounts{*followed, *due};
}

Result<std::optional<std::string>> next_due_seller(database::Session& s, std::chrono::seconds interval) {
  auto rows = s.raw(kNextDue, static_cast<std::int64_t>(interval.count()));
  if (!rows) return std::unexpected(rows.error());
  // No due seller is a normal answer, kept apart from a failed query.
  if (rows->empty()) return std::optional<std::string>{};
  auto seller = rows->get<std::string>(0, 0);
  if (!seller) return std::unexpected(seller.error());
  return std::optional<std::string>{std::move(*seller)};
}

Result<bool> begin_followed_crawl(database::Session& s, const std::string& seller) {
  return changed_one(s.exec(kBegin, seller));
}

Status finish_followed_crawl(database::Session& s, const std::string& seller, std::int64_t stored,
                             std::int64_t failed) {
  // Arguments follow the placeholders, so the seller comes last. The row count is dropped: when no
  // running row matches, nothing changes and the call still succeeds.
  auto updated = s.exec(kFinish, stored, failed, seller);
  if (!updated) return std::unexpected(updated.error());
  return ok();
}

Status fail_followed_crawl(database::Session& s, const std::string& seller, const std::string& error) {
  auto updated = s.exec(kFail, error, seller);
  if (!updated) return std::unexpected(updated.error());
  return ok();
}

Result<std::int64_t> fail_abandoned_crawls(database::Session& s) { return s.exec(kFailAbandoned); }

// An insert or a permitted update returns a row, so having a row means having the lease. If A's
// lease expires at 12:00, B gets no row and false at 11:59, but takes it over at 12:00. The times
// compared are the database's, so the clocks of the instances do not matter.
Result<bool> take_crawl_lease(database::Session& s, const std::string& account, const std::string& holder,
                              std::chrono::seconds term) {
  auto rows = s.raw(kTakeLease, account, holder, static_cast<std::int64_t>(term.count()));
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

Result<bool> renew_crawl_lease(database::Session& s, const std::string& account, const std::string& holder,
                               std::chrono::seconds term) {
  // The term goes first because SET precedes WHERE; in take_crawl_lease it goes last.
  return changed_one(s.exec(kRenewLease, static_cast<std::int64_t>(term.count()), account, holder));
}

// Succeeds as well when there was nothing to delete, so releasing a lease already lost is no
// error.
Status release_crawl_lease(database::Session& s, const std::string& account, const std::string& holder) {
  auto deleted = s.exec(kReleaseLease, account, holder);
  if (!deleted) return std::unexpected(deleted.error());
  return ok();
}

Result<bool> followed_seller_tables_present(database::Session& s) {
  auto rows = s.raw(kTablesPresent);
  if (!rows) return std::unexpected(rows.error());
  return rows->get<bool>(0, 0);
}

}  // namespace nd::models
