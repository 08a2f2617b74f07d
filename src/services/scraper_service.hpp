#pragma once
// The in-process ingestion service: crawls one seller's marketplace
// inventory and stores each retained listing with its release record and
// its seller. Also reports row counts with the crawler's pacing, and tests
// the marketplace connection. One instance per process, built at start-up
// and shared by every request.
//
// Each listing is stored in its own transaction, which first takes a
// database lock on its seller and its release: two crawls storing the same
// seller or release at once, in this process or another on the same
// database, take turns, so they cannot create duplicate sellers or
// listings. A record inserted by another writer between our lookup and our
// insert (one that takes no such lock) is taken as already existing and
// updated instead.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "config/config.hpp"
#include "core/error.hpp"
#include "metrics/exposition.hpp"
#include "scraper/scraper.hpp"
#include "scraper/types.hpp"
#include "services/crawl_board.hpp"

namespace nd::database {
class DB;
}  // namespace nd::database

namespace nd::services {

class ScraperService {
 public:
  // Ended crawls stay on the progress board for keep_finished.
  ScraperService(std::shared_ptr<database::DB> db, std::unique_ptr<scraper::Scraper> scraper,
                 std::chrono::seconds keep_finished = std::chrono::minutes(10));

  // Crawls the seller and stores what the crawl retained, each page's
  // listings as soon as the page is done. A listing whose storing meets the
  // database busy or away is tried again, with growing jittered pauses, for
  // up to the write statement time-out. Fails ("failed to scrape inventory:
  // ...") when the crawl fails, when a listing still could not be stored
  // for such a reason or was left unstored because the process is stopping
  // (the text gives how many were stored and how many failed), or when the
  // seller history could not be updated. A listing the database refuses for
  // its own data is logged, skipped and counted as failed, and the crawl
  // still succeeds.
  Result<scraper::ScraperResult> ScrapeUserInventory(const std::string& username) const;

  // total_listings, total_records, total_sellers, current_requests and
  // current_sleep_time (compact duration text).
  Result<boost::json::object> GetScrapingStats() const;

  // Asks running crawls to stop at their next page boundary and listings
  // not yet stored to stay unstored (the process is stopping). The seller
  // history is left as it was, so the next crawl fetches them again; a
  // crawl that so left kept listings unstored fails, saying how many.
  void stop_crawls() const { scraper_->request_stop(); }

  // A full crawl of the seller "discogs". Stores no listing, but like any
  // crawl it updates that seller's entry in the seller history.
  Status TestConnection() const;

  // The crawls running now and those ended lately, with their counts.
  std::vector<CrawlProgress> Progress() const { return board_->list(); }

  // The marketplace pacing as metrics: the rate tracker's request count
  // and current pause.
  void write_pacing_metrics(metrics::TextWriter& w) const;

 private:
  // Stores each listing in its own transaction; one that fails is logged
  // and skipped. `retryable` counts the failed listings that a later try
  // may store (their release IDs in `missed`), `cause` the last such error.
  struct SaveCounts {
    std::int64_t stored = 0, skipped = 0, failed = 0, retryable = 0;
    std::vector<std::int64_t> missed;
    std::optional<Error> cause;
  };
  SaveCounts save_listings(const std::vector<scraper::ParsedListing>& listings) const;
  // Stores one listing, trying again while the failure is transient and
  // the retry budget lasts. Sets *inserted when a new listing row was
  // written.
  Status save_listing(const scraper::ParsedListing& listing, bool* inserted) const;
  Status save_listing_once(const scraper::ParsedListing& listing, bool* inserted) const;

  std::shared_ptr<database::DB> db_;
  std::unique_ptr<scraper::Scraper> scraper_;
  std::unique_ptr<CrawlBoard> board_;
};

// The crawler settings the process runs with: consumer key and secret, the
// marketplace addresses and the token file from the settings; console, real
// pauses and clock by default. The seller history is chosen by
// NewScraperService.
scraper::ScraperSettings scraper_settings_from(const config::Config& cfg);

// Builds the crawler (which may wait at the console for the marketplace
// authorisation) and the service; "failed to create scraper: ...".
Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          std::shared_ptr<const config::Config> cfg);
// The same with the crawler settings given whole (tests: pauses, console,
// addresses, token file, seller history).
Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          scraper::ScraperSettings settings);

}  // namespace nd::services
