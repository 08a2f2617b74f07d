#pragma once
// The marketplace crawler: fetches one seller's inventory page by page with
// at most three pages in flight, highest page first, and stops starting
// pages once a page meets a record that the seller's previous crawl saw.
// Built once at start-up and shared by every crawl of the process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "httpclient/http_client.hpp"
#include "scraper/auth.hpp"
#include "scraper/pacing.hpp"
#include "scraper/ratelimit.hpp"
#include "scraper/seller_history.hpp"
#include "scraper/types.hpp"

namespace nd::scraper {

// What building a crawler takes from the settings and the process.
struct ScraperSettings {
  std::string ConsumerKey;      // DISCOGS_CONSUMER_KEY
  std::string ConsumerSecret;   // DISCOGS_CONSUMER_SECRET
  std::string APIURL;           // DISCOGS_API_URL
  std::string WebsiteURL;       // DISCOGS_WEBSITE_URL (authorisation page)
  std::int64_t MaxPages = 100;  // the most pages one crawl processes
  std::int64_t PerPage = 100;   // listings asked for per page
  // The marketplace token file (DISCOGS_TOKEN_FILE).
  std::filesystem::path TokenFile = kTokenFileName;
  // Where crawls read and merge the seller history; null means the history
  // file user_inventories.json in the working directory.
  std::shared_ptr<const SellerHistory> History;
  // Largest marketplace reply read (HTTP_CLIENT_MAX_REPLY_BYTES).
  std::size_t MaxReplyBytes = httpclient::kDefaultMaxReplyBytes;
  // Prompt and verifier input of the one-time console authorisation.
  Console console;
  // Every pause of a crawl goes through this; empty means real sleeps.
  Sleeper sleep;
  // The rate tracker's clock; empty means the steady clock.
  RateLimitTracker::Clock clock;
};

// One page of a crawl, processed: handed to the observer from the page's
// own worker thread before the crawl counts it.
struct PageDone {
  std::int64_t page = 0;
  std::int64_t pages = 0;     // pages this crawl processes at most
  std::size_t listings = 0;   // on the page, up to a previously seen record
  const std::vector<ParsedListing>& retained;
  bool stopping = false;      // the page met a previously seen record
};

// What page_done made of a page's retained listings.
struct PageKept {
  // Release IDs of retained listings left unstored for a reason a later
  // try may cure (the database busy or away, the process stopping). The
  // history then records nothing that would stop the next crawl before it
  // reaches them again. A listing refused for its own data is not missed.
  std::vector<std::int64_t> missed;
};

// Told of a crawl's progress; empty members are skipped. page_done may run
// on several threads at once.
struct CrawlObserver {
  std::function<void(std::int64_t pages)> planned;
  std::function<PageKept(const PageDone&)> page_done;
};

class Scraper {
 public:
  // Crawls one seller. Fails only when the history cannot be read or
  // the page count cannot be had, and then nothing else has happened.
  // Otherwise returns the retained listings of every page processed without
  // error (pages in the order they finished), after all workers ended and
  // the history was updated (or HistoryError set and a warning logged).
  // The history gains only the record IDs the next crawl need not see
  // again: none from a page that could not be fetched, nor any that the
  // crawl (highest page first, each page in order) met before the last
  // listing the observer missed or the last page that failed.
  // The observer hears of the page count and of each page done.
  Result<ScraperResult> GetInventory(const std::string& username, const CrawlObserver& observer = {}) const;

  // Shared pacing figures, for the crawl statistics.
  const RateLimitTracker& rate_limiter() const { return *rate_limiter_; }

  // Asks every crawl, running or later, to start no further page (the
  // process is stopping). A crawl so stopped returns what its finished
  // pages retained and leaves the history as it was, so the next
  // crawl fetches the rest. Any thread.
  void request_stop() { stop_requested_.store(true, std::memory_order_relaxed); }
  bool stop_requested() const { return stop_requested_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<Scraper>> NewScraper(ScraperSettings settings);
  struct PageResult {
    std::vector<ParsedListing> listings;  // the retained ones
    std::vector<std::int64_t> ids;        // record IDs seen before the stop
    bool should_stop = false;
  };
  // A finished page's IDs as the history may take them: all of them unless
  // the page missed something, and then only those after its last miss
  // (none for a page that could not be fetched).
  struct PageSeen {
    std::int64_t page = 0;
    std::vector<std::int64_t> ids;
    std::size_t from = 0;
    bool missed = false;
  };
  struct Crawl;

  explicit Scraper(ScraperSettings settings);

  Result<std::int64_t> total_pages(const std::string& username) const;
  void page_worker(Crawl& crawl, const std::string& username, std::int64_t page, std::uint64_t ticket) const;
  Result<PageResult> process_page(const std::string& username, std::int64_t page,
                                  const std::unordered_set<std::int64_t>& previous_ids) const;
  Result<DiscogsInventoryResponse> fetch_inventory(const std::string& url) const;
  void pause(PauseKind kind, std::chrono::nanoseconds d) const { sleep_(kind, d); }

  // From the settings; the consumer key and secret live in oauth_config_.
  std::string api_url_;  // no trailing slash
  std::int64_t max_pages_;
  std::int64_t per_page_;
  std::shared_ptr<const SellerHistory> history_;
  Sleeper sleep_;
  // From the authorisation.
  OAuthConfig oauth_config_;
  AccessToken token_;
  httpclient::Client http_client_;
  std::unique_ptr<RateLimitTracker> rate_limiter_;
  std::atomic<bool> stop_requested_{false};
};

// Builds the crawler: authorises the marketplace account (token file or
// console flow), then the signed HTTP client and the rate tracker.
Result<std::unique_ptr<Scraper>> NewScraper(ScraperSettings settings);

// The seller name as one percent-encoded path segment.
std::string seller_path_segment(const std::string& username);

}  // namespace nd::scraper
