/*
 * Crawls a seller's marketplace inventory and stores its listings in PostgreSQL, keeping the
 * progress board and the metrics up to date. ScrapeUserInventory() hands the scraper an observer
 * whose page_done callback passes each page to save_listings(). From there save_listing() retries
 * passing database failures, and save_listing_once() runs one transaction that finds or creates
 * the record, the seller and the listing. The counts travel back up through SaveCounts, added
 * together under a mutex because pages finish on several workers, and decide whether the crawl as
 * a whole succeeded.
 */
#include "services/scraper_service.hpp"

#include <exception>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "database/database.hpp"
#include "metrics/registry.hpp"
#include "models/ingestion_lock_queries.hpp"
#include "models/listing_queries.hpp"
#include "models/record_queries.hpp"
#include "models/seller_queries.hpp"
#include "services/seller_history_store.hpp"

namespace nd::services {
namespace {

using database::Tx;
using models::Listing;
using models::Record;
using models::Seller;
using scraper::ParsedListing;

// Pauses between tries of a listing that met the database busy or away:
// doubling from the first to the longest, each drawn at random from its
// upper half so that crawls retrying at once spread out. The tries of one
// listing end when the next pause would pass the write statement time-out
// (DB_WRITE_TIMEOUT_MS) counted from its first try.
constexpr std::chrono::milliseconds kFirstRetryPause{50};
// Before the random draw the pauses run 50, 100, 200, 400, 800 and then 1000 ms.
constexpr std::chrono::milliseconds kLongestRetryPause{1000};

std::chrono::milliseconds jittered(std::chrono::milliseconds pause) {
  // One generator per thread, since page workers may draw at the same time without a lock. A pause
  // of 50 ms yields 25 to 50 ms, both ends included.
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> half(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(half(rng));
}

// Whether storing a listing may pass when tried again: the database busy or
// away, and also a commit whose outcome was lost with its connection, since
// storing finds a listing that is already there instead of adding it twice.
bool worth_retrying(const Error& e) { return transient(e.kind()) || e.is(ErrorKind::commit_unknown); }

// Lets a failed insert be undone without losing the transaction.
constexpr database::Sql kSavepoint{"SAVEPOINT record_insert", database::Sql::Name{"savepoint_record_insert"}};
// PostgreSQL refuses further statements in a transaction after an error until it is rolled back,
// at least to a savepoint.
constexpr database::Sql kRollbackToSavepoint{"ROLLBACK TO SAVEPOINT record_insert",
                                             database::Sql::Name{"rollback_to_record_insert"}};

// The listing's descriptive fields, written on every sighting of a release.
void copy_record_fields(Record& record, const ParsedListing& listing) {
  record.Artist = listing.Artist;
  record.Title = listing.Title;
  record.Format = listing.Format;
  record.Label = listing.Label;
  record.Catno = listing.Catno;  // an empty text, never NULL
  record.Wants = listing.Wants;
  record.Haves = listing.Haves;
  record.Genres = listing.Genres;
  record.Styles = listing.Styles;
  record.SuggestedPrice = listing.SuggestedPrice;
  // A crawl without a year keeps what is stored.
  if (listing.Year > 0) record.Year = listing.Year;
}

// Inserts a new record behind a savepoint. On a duplicate key the insert is undone and the unique
// violation is still returned, so the caller can go on to read the row in the same transaction.
// Other errors are returned without undoing, as the whole transaction is to be rolled back.
Result<Record> insert_record(Tx& tx, const ParsedListing& listing, const std::string& key) {
  Record record;
  record.DiscogsID = key;
  record.Added = database::db_now();
  copy_record_fields(record, listing);
  if (auto marked = tx.exec(kSavepoint); !marked) return std::unexpected(marked.error());
  if (auto inserted = tx.insert(record); !inserted) {
    if (inserted.error().is(ErrorKind::unique_violation)) {
      if (auto undone = tx.exec(kRollbackToSavepoint); !undone) return std::unexpected(undone.error());
    }
    return std::unexpected(inserted.error());
  }
  return record;
}

// Looks the release up first and inserts it only if absent. When the insert meets a duplicate, the
// lookup is repeated and the row found is updated like one that was there from the start, so both
// ways end in the save below.
Result<Record> create_or_get_record(Tx& tx, const ParsedListing& listing, const std::string& key) {
  auto record = models::record_by_discogs_id(tx, key);
  if (!record && record.error().is(ErrorKind::not_found)) {
    auto created = insert_record(tx, listing, key);
    // Leaves here on success and on any failure other than a duplicate; only the duplicate goes on
    // to the second lookup.
    if (created || !created.error().is(ErrorKind::unique_violation)) {
      if (!created) return wrap("failed to create record", std::move(created.error()));
      return created;
    }
    // Stored by another writer since our lookup: update theirs.
    record = models::record_by_discogs_id(tx, key);
    // The insert reported a duplicate, yet no row with this key is visible, so the error of the
    // insert is returned rather than a bare not found.
    if (!record && record.error().is(ErrorKind::not_found)) {
      return wrap("failed to create record", std::move(created.error()));
    }
  }
  if (!record) return wrap("failed to query record", std::move(record.error()));

  copy_record_fields(*record, listing);
  if (auto saved = tx.save(*record); !saved) return wrap("failed to update record", std::move(saved.error()));
  return record;
}

// Returns the stored seller or a new one. The row is saved only when the currency differs, so a
// run of listings in one currency does not rewrite it each time.
Result<Seller> create_or_get_seller(Tx& tx, const std::string& seller_name, const std::string& currency) {
  auto seller = models::seller_named(tx, seller_name);
  if (!seller) {
    if (!seller.error().is(ErrorKind::not_found)) return wrap("failed to query seller", std::move(seller.error()));
    Seller created;
    created.Name = seller_name;
    created.Currency = currency;
    if (auto inserted = tx.insert(created); !inserted) {
      return wrap("failed to create seller", std::move(inserted.error()));
    }
    return created;
  }
  // The seller's currency follows its latest listing.
  if (seller->Currency != currency) {
    seller->Currency = currency;
    if (auto saved = tx.save(*seller); !saved) return wrap("failed to update seller", std::move(saved.error()));
  }
  return seller;
}

// The record, the seller and (unless already stored) the listing. An error
// returned here rolls the whole transaction back.
Status save_listing_in_tx(Tx& tx, const ParsedListing& listing, bool* inserted) {
  // Records are keyed by the release id as text; the lock and the lookup must use the same key.
  const std::string release_key = fmt::format("{}", listing.DiscogsID);
  // Held until commit or rollback, so every lookup-then-insert below runs
  // alone among the writers of this seller or release, in any process:
  // concurrent crawls cannot both find nothing and both insert. Waiting for
  // it counts as part of the record lookup.
  if (auto locked = models::lock_listing_writers(tx, listing.Seller, release_key); !locked) {
    return wrap("failed to create/get record", Error::wrap("failed to query record", std::move(locked.error())));
  }
  // The record and the seller come first because the listing row and the duplicate check need both
  // of their ids.
  auto record = create_or_get_record(tx, listing, release_key);
  if (!record) return wrap("failed to create/get record", std::move(record.error()));
  auto seller = create_or_get_seller(tx, listing.Seller, listing.Currency);
  if (!seller) return wrap("failed to create/get seller", std::move(seller.error()));

  // Seller, record, price and media condition together identify a listing, so the same copy at a
  // new price is stored as another row. This check is also what makes a retry after a lost commit
  // answer harmless: the row is found and counted as skipped.
  auto existing = models::same_listing(tx, seller->ID, record->ID, listing.RecordPrice, listing.MediaCondition);
  if (existing) return ok();  // the record and seller changes are kept
  if (!existing.error().is(ErrorKind::not_found)) {
    return wrap("failed to check existing listing", std::move(existing.error()));
  }
  Listing row;
  row.SellerID = seller->ID;
  row.RecordID = record->ID;
  row.RecordPrice = listing.RecordPrice;
  row.MediaCondition = listing.MediaCondition;
  row.Kept = true;
  if (auto added = tx.insert(row); !added) return wrap("failed to create listing", std::move(added.error()));
  *inserted = true;
  // *inserted is set before the commit, so it means something only if the transaction as a whole
  // succeeds.
  return ok();
}

// Crawl figures for the metrics; every series made once.
struct CrawlMetrics {
  metrics::Gauge& running;
  metrics::Counter& pages;
  metrics::Counter& stored;
  metrics::Counter& skipped;
  metrics::Counter& failed;
};

// The static is built on the first call, which C++ makes safe across threads, and later calls
// reuse the same series without looking them up.
CrawlMetrics& crawl_metrics() {
  auto& r = metrics::process_registry();
  static CrawlMetrics m{
      r.gauge("needledrop_crawls_running", "Marketplace crawls running now.").with({}),
      r.counter("needledrop_crawl_pages_total", "Inventory pages processed by crawls.").with({}),
      r.counter("needledrop_crawl_listings_stored_total", "Crawled listings stored as new rows.").with({}),
      r.counter("needledrop_crawl_listings_skipped_total", "Crawled listings skipped as already stored.").with({}),
      r.counter("needledrop_crawl_listings_failed_total", "Crawled listings that could not be stored.").with({}),
  };
  return m;
}

// Counts a crawl as running for its whole call, however it ends.
struct RunningCrawl {
  RunningCrawl() { crawl_metrics().running.add(1); }
  ~RunningCrawl() { crawl_metrics().running.add(-1); }
  RunningCrawl(const RunningCrawl&) = delete;
  RunningCrawl& operator=(const RunningCrawl&) = delete;
};

}  // namespace

// Touching the metrics here registers the series when the service is built, before any crawl has
// run.
ScraperService::ScraperService(std::shared_ptr<database::DB> db, std::unique_ptr<scraper::Scraper> scraper,
                               std::chrono::seconds keep_finished)
    : db_(std::move(db)), scraper_(std::move(scraper)), board_(std::make_unique<CrawlBoard>(keep_finished)) {
  (void)crawl_metrics();
}

// Copies the plain settings only; History is left for the caller to set.
scraper::ScraperSettings scraper_settings_from(const config::Config& cfg) {
  scraper::ScraperSettings settings;
  settings.ConsumerKey = cfg.External.DiscogsConsumerKey;
  settings.ConsumerSecret = cfg.External.DiscogsConsumerSecret;
  settings.APIURL = cfg.External.DiscogsAPIURL;
  settings.WebsiteURL = cfg.External.DiscogsWebsiteURL;
  settings.MaxReplyBytes = cfg.Backend.HttpMaxReplyBytes;
  settings.TokenFile = cfg.State.TokenFile;
  return settings;
}

Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          std::shared_ptr<const config::Config> cfg) {
  scraper::ScraperSettings settings = scraper_settings_from(*cfg);
  // db is still needed after this call, so it is passed as it is and moved only into the service
  // at the end.
  settings.History = open_seller_history(cfg->State, db);
  auto crawler = scraper::NewScraper(std::move(settings));
  if (!crawler) return wrap("failed to create scraper", std::move(crawler.error()));
  return std::make_shared<ScraperService>(std::move(db), std::move(*crawler), cfg->Ops.CrawlProgressKeep);
}

// For callers that bring their own settings: no history is opened here, and the board's keep time
// is the constructor's default.
Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          scraper::ScraperSettings settings) {
  auto crawler = scraper::NewScraper(std::move(settings));
  if (!crawler) return wrap("failed to create scraper", std::move(crawler.error()));
  return std::make_shared<ScraperService>(std::move(db), std::move(*crawler));
}

// Runs one crawl from start to end. An error means that the inventory could not be read, that
// listings were left which a later crawl may still store, or that the seller history was not
// updated. Listings that failed for good are only counted in Failed.
Result<scraper::ScraperResult> ScraperService::ScrapeUserInventory(const std::string& username) const {
  log::info("Starting scrape for user: {}", username);
  RunningCrawl running;
  // Every return below first calls board_->end() with this id; a new way out must do the same, or
  // the crawl stays on the board as running. The metrics gauge needs no such care, as RunningCrawl
  // lowers it by itself.
  const CrawlBoard::Id crawl = board_->begin(username);
  std::mutex totals_mu;  // page_done runs on the page workers
  SaveCounts totals;
  scraper::CrawlObserver observer;
  observer.planned = [&](std::int64_t pages) { board_->set_total_pages(crawl, pages); };
  observer.page_done = [&](const scraper::PageDone& page) {
    // Stored before the lock is taken, so page workers write to the database side by side and wait
    // for each other only while adding up.
    SaveCounts counts = save_listings(page.retained);
    crawl_metrics().pages.inc();
    board_->page_done(crawl, counts.stored, counts.skipped, counts.failed, page.stopping);
    log::info("page {} of {} for seller {}: {} listings, {} stored", page.page, page.pages, username, page.listings,
              counts.stored);
    std::lock_guard lock(totals_mu);
    totals.stored += counts.stored;
    totals.failed += counts.failed;
    totals.retryable += counts.retryable;
    if (counts.cause) totals.cause = counts.cause;
    // Hands the crawler the ids that were not stored but may be on another try.
    return scraper::PageKept{std::move(counts.missed)};
  };
  auto result = scraper_->GetInventory(username, observer);
  if (!result) {
    // The message is read before the error is moved from on the next line; the same order matters
    // for failure further down.
    board_->end(crawl, result.error().message());
    return wrap("failed to scrape inventory", std::move(result.error()));
  }
  // Read without totals_mu, which relies on no page_done call still running once GetInventory()
  // has returned.
  result->Stored = totals.stored;
  result->Failed = totals.failed;
  std::optional<Error> failure;
  // Tests retryable rather than failed. With 3 stored and 2 failed for good the crawl succeeds and
  // reports Failed as 2; if one of the two was worth retrying, it ends in the error "listings
  // stored: 3, failed: 2" followed by the cause.
  if (totals.retryable > 0) {
    failure = Error::wrap(fmt::format("listings stored: {}, failed: {}", totals.stored, totals.failed),
                          totals.cause ? std::move(*totals.cause) : Error("left unstored"));
  } else if (result->HistoryError) {
    // Reached only when no listing was left to retry, so an unstored listing takes precedence over
    // a history error in the report.
    failure = Error::wrap(fmt::format("listings stored: {}, failed: {}: failed to update the seller history",
                                      totals.stored, totals.failed),
                          std::move(*result->HistoryError));
  }
  if (failure) {
    board_->end(crawl, failure->message());
    return wrap("failed to scrape inventory", std::move(*failure));
  }
  board_->end(crawl, std::nullopt);
  if (result->Success) log::info("Successfully scraped {} listings for user {}", result->Listings.size(), username);
  return result;
}

// Stores a page listing by listing, each in its own transaction, so one failure does not undo its
// neighbours. Each listing ends up in exactly one of stored, skipped and failed; retryable is the
// part of failed whose ids are also in missed.
ScraperService::SaveCounts ScraperService::save_listings(const std::vector<ParsedListing>& listings) const {
  SaveCounts counts;
  for (std::size_t i = 0; i < listings.size(); ++i) {
    const ParsedListing& listing = listings[i];
    // Checked before each listing. If the stop comes at index 7 of 10, the 3 remaining listings
    // count as failed and retryable, and their ids go into missed.
    if (scraper_->stop_requested()) {
      log::info("Stopping: {} listings left unstored", listings.size() - i);
      for (std::size_t j = i; j < listings.size(); ++j) counts.missed.push_back(listings[j].DiscogsID);
      std::int64_t left = static_cast<std::int64_t>(listings.size() - i);
      counts.failed += left;
      counts.retryable += left;
      // A database error met earlier on this page stays the cause.
      if (!counts.cause) counts.cause = Error("left unstored: the server is stopping");
      break;
    }
    bool inserted = false;
    if (auto saved = save_listing(listing, &inserted); !saved) {
      log::info("Failed to save listing {}: {}", listing.DiscogsID, saved.error().message());
      ++counts.failed;
      // A failure that would only repeat itself, such as a value the database refuses, is counted
      // but kept out of missed and does not become the cause.
      if (worth_retrying(saved.error())) {
        ++counts.retryable;
        counts.missed.push_back(listing.DiscogsID);
        counts.cause = std::move(saved.error());
      }
    } else {
      ++(inserted ? counts.stored : counts.skipped);
    }
  }
  // Added once per page, after the loop, so the counters also cover a page cut short by a stop.
  auto& m = crawl_metrics();
  m.stored.inc(static_cast<std::uint64_t>(counts.stored));
  m.skipped.inc(static_cast<std::uint64_t>(counts.skipped));
  m.failed.inc(static_cast<std::uint64_t>(counts.failed));
  return counts;
}

// Repeats save_listing_once() until it succeeds, fails for good, is told to stop or runs out of
// time. The result of the last try is what the caller sees, and *inserted belongs to that try.
Status ScraperService::save_listing(const ParsedListing& listing, bool* inserted) const {
  using Clock = std::chrono::steady_clock;
  // Fixed once, before the first try, so the time spent in the tries counts as well as the pauses.
  const Clock::time_point deadline = Clock::now() + db_->pool().limits().connection.write_timeout;
  std::chrono::milliseconds pause = kFirstRetryPause;
  for (;;) {
    Status saved = save_listing_once(listing, inserted);
    // A stop ends the retries with the failure at hand, which is still worth retrying, so
    // save_listings() reports the listing as missed.
    if (saved || !worth_retrying(saved.error()) || scraper_->stop_requested()) return saved;
    const std::chrono::milliseconds wait = jittered(pause);
    // Tested before sleeping, so no time is spent on a pause after which no try would follow. A
    // last try begun in time may itself run past the deadline.
    if (Clock::now() + wait >= deadline) return saved;
    log::info("Storing listing {} failed, trying again in {} ms: {}", listing.DiscogsID, wait.count(),
              saved.error().message());
    std::this_thread::sleep_for(wait);
    // Doubles the nominal pause, not the random one, so a short draw does not slow the growth.
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

Status ScraperService::save_listing_once(const ParsedListing& listing, bool* inserted) const {
  bool began = false;
  // The transaction rolls itself back on an error or a throw; a throw must
  // not end the batch, so it is reported like any other failure.
  try {
    Status saved = db_->transaction([&](Tx& tx) {
      // Tells a failure inside the transaction from one before it, such as no connection to be
      // had.
      began = true;
      *inserted = false;  // a retried transaction starts over
      return save_listing_in_tx(tx, listing, inserted);
    });
    // Nothing in the body ran, so no step has described the failure; it gets the same words as a
    // failed record lookup, the first step of storing a listing.
    if (!saved && !began) {
      return wrap("failed to create/get record", Error::wrap("failed to query record", std::move(saved.error())));
    }
    return saved;
  } catch (const std::exception& e) {
    // This error is built from text and does not carry the kind of a database error.
    return failf("unexpected failure: {}", e.what());
  } catch (...) {
    return fail("unexpected failure");
  }
}

// Collects the table counts and the current request pacing. The counts are separate queries, so
// they may differ slightly while a crawl is storing, and the first one to fail ends the call
// without partial figures.
Result<boost::json::object> ScraperService::GetScrapingStats() const {
  auto listings = models::count_listings(*db_);
  if (!listings) return wrap("failed to count listings", std::move(listings.error()));
  auto records = models::count_records(*db_);
  if (!records) return wrap("failed to count records", std::move(records.error()));
  auto sellers = models::count_sellers(*db_);
  if (!sellers) return wrap("failed to count sellers", std::move(sellers.error()));
  auto [requests, sleep] = scraper_->rate_limiter().GetCurrentRate();

  boost::json::object stats;
  stats["total_listings"] = *listings;
  stats["total_records"] = *records;
  stats["total_sellers"] = *sellers;
  stats["current_requests"] = requests;
  stats["current_sleep_time"] = duration_text(sleep);
  return stats;
}

void ScraperService::write_pacing_metrics(metrics::TextWriter& w) const {
  auto [requests, pause] = scraper_->rate_limiter().GetCurrentRate();
  w.gauge("needledrop_marketplace_window_requests", "Marketplace requests in the rate tracker's open and kept windows.",
          static_cast<double>(requests));
  // Converting to a double keeps fractions of a second: a pause of 1500 ms is written as 1.5.
  w.gauge("needledrop_marketplace_pause_seconds", "Pause before each marketplace request, in seconds.",
          std::chrono::duration<double>(pause).count());
}

// Fetches an inventory straight from the scraper without an observer, so nothing is stored and the
// board and crawl metrics stay untouched. Both an error and a result without Success count as
// failure.
Status ScraperService::TestConnection() const {
  auto result = scraper_->GetInventory("discogs");
  if (!result) return wrap("connection test failed", std::move(result.error()));
  if (!result->Success) return failf("connection test failed: {}", result->Error);
  return ok();
}

}  // namespace nd::services
