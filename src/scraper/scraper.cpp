#include "scraper/scraper.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "scraper/inventory.hpp"
#include "scraper/listing.hpp"
#include "scraper/oauth.hpp"
#include "scraper/page_slots.hpp"
#include "scraper/user_agent.hpp"

namespace nd::scraper {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{30'000};
constexpr std::int64_t kMaxPages = 100;
constexpr std::int64_t kPerPage = 100;
constexpr int kPageSlots = 3;
constexpr std::chrono::milliseconds kLaunchGap{100};
constexpr std::chrono::milliseconds kPagePauseMin{250};
constexpr std::chrono::milliseconds kPagePauseSpread{500};

std::string stripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Gives a worker's slot back however the worker ends.
struct SlotHold {
  PageSlots& slots;
  ~SlotHold() { slots.release(); }
};

}  // namespace

// The state of one GetInventory call, shared with its page workers.
struct Scraper::Crawl {
  std::unordered_set<std::int64_t> previousIDs;  // read-only once workers run
  PageSlots semaphore{kPageSlots};
  std::mutex mu;  // guards the three below
  bool stopProcessing = false;
  std::vector<ParsedListing> allListings;
  std::vector<std::int64_t> currentIDs;
};

std::string sellerPathSegment(const std::string& username) {
  // "." and ".." would be taken as path steps; written escaped they stay
  // a name.
  if (!username.empty() && username.find_first_not_of('.') == std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < username.size(); ++i) out += "%2E";
    return out;
  }
  return oauth::percentEncode(username);
}

Scraper::Scraper(ScraperSettings settings)
    : config_{settings.ConsumerKey, settings.ConsumerSecret, kMaxPages, kPerPage,
              stripTrailingSlashes(settings.APIURL), kUserAgent},
      httpClient_(kRequestTimeout),
      workDir_(settings.WorkDir),
      sleep_(settings.sleep ? settings.sleep : realSleeper()) {
  Sleeper sleep = sleep_;
  rateLimiter_ = NewRateLimitTracker(settings.clock,
                                     [sleep](std::chrono::nanoseconds d) { sleep(PauseKind::rate, d); });
}

Result<std::unique_ptr<Scraper>> NewScraper(ScraperSettings settings) {
  AuthSettings auth{settings.ConsumerKey, settings.ConsumerSecret, settings.APIURL,
                    settings.WebsiteURL,  settings.WorkDir,        settings.console};
  std::unique_ptr<Scraper> scraper(new Scraper(std::move(settings)));
  auto authorization = AuthenticateClient(auth, scraper->httpClient_);
  if (!authorization) return wrap("failed to authenticate", authorization.error());
  scraper->oauthConfig_ = authorization->config;
  scraper->token_ = authorization->token;
  return scraper;
}

Result<DiscogsInventoryResponse> Scraper::fetchInventory(const std::string& url) const {
  oauth::Credentials creds{oauthConfig_.ConsumerKey, oauthConfig_.ConsumerSecret, token_.Token, token_.TokenSecret};
  auto header = oauth::signRequest("GET", url, creds);
  if (!header) return wrap("failed to create request", header.error());

  httpclient::Request request;
  request.url = url;
  request.headers = {{"Authorization", *header}, {"User-Agent", config_.UserAgent}};
  auto response = httpClient_.send(request);
  if (!response) return wrap("failed to make request", response.error());
  if (response->status != 200) return failf("API returned status {}", response->status);
  auto page = decodeInventoryResponse(response->body);
  if (!page) return wrap("failed to decode response", page.error());
  return page;
}

Result<std::int64_t> Scraper::getTotalPages(const std::string& username) const {
  rateLimiter_->AddRequest("inventory_total_pages");
  rateLimiter_->Sleep();
  auto page = fetchInventory(
      fmt::format("{}/users/{}/inventory?page=1&per_page=1", config_.BaseURL, sellerPathSegment(username)));
  if (!page) return std::unexpected(page.error());
  return page->Pagination.Pages;
}

Result<Scraper::PageResult> Scraper::processPage(const std::string& username, std::int64_t page,
                                                 const std::unordered_set<std::int64_t>& previousIDs) const {
  rateLimiter_->AddRequest(fmt::format("inventory_page_{}", page));
  rateLimiter_->Sleep();
  auto response = fetchInventory(fmt::format("{}/users/{}/inventory?page={}&per_page={}", config_.BaseURL,
                                             sellerPathSegment(username), page, config_.PerPage));
  if (!response) return std::unexpected(response.error());

  PageResult result;
  for (const DiscogsListing& listing : response->Listings) {
    if (previousIDs.contains(listing.Release.ID)) {
      result.shouldStop = true;
      break;
    }
    result.pageIDs.push_back(listing.Release.ID);
    if (isKeeper(listing)) result.pageListings.push_back(parseListing(listing, sleep_));
  }
  return result;
}

void Scraper::pageWorker(Crawl& crawl, const std::string& username, std::int64_t pageNum,
                         std::uint64_t ticket) const {
  crawl.semaphore.acquire(ticket);
  SlotHold hold{crawl.semaphore};
  {
    std::lock_guard lock(crawl.mu);
    if (crawl.stopProcessing) return;
  }
  pause(PauseKind::page, randomPause(kPagePauseMin, kPagePauseSpread));

  Result<PageResult> page = fail("no result");
  try {
    page = processPage(username, pageNum, crawl.previousIDs);
  } catch (const std::exception& e) {
    page = fail(e.what());
  }
  if (!page) {
    nd::log::info("Error processing page {}: {}", pageNum, page.error().message());
    return;
  }

  std::size_t pageCount = page->pageListings.size();
  std::lock_guard lock(crawl.mu);
  if (page->shouldStop) {
    crawl.stopProcessing = true;
    nd::log::info("Found previously seen record on page {}, stopping", pageNum);
  }
  std::move(page->pageListings.begin(), page->pageListings.end(), std::back_inserter(crawl.allListings));
  crawl.currentIDs.insert(crawl.currentIDs.end(), page->pageIDs.begin(), page->pageIDs.end());
  nd::log::info("Processed page {}: {} listings, total so far: {}", pageNum, pageCount, crawl.allListings.size());
}

Result<ScraperResult> Scraper::GetInventory(const std::string& username) const {
  nd::log::info("=== Starting inventory fetch for {} ===", username);

  auto previousInventory = GetUserInventory(workDir_, username);
  if (!previousInventory) return wrap("failed to load previous inventory", previousInventory.error());

  Crawl crawl;
  crawl.previousIDs.insert(previousInventory->RecordIDs.begin(), previousInventory->RecordIDs.end());
  nd::log::info("Found {} previous records for {}", crawl.previousIDs.size(), username);

  auto totalPages = getTotalPages(username);
  if (!totalPages) return wrap("failed to get total pages", totalPages.error());
  std::int64_t maxPages = std::min(config_.MaxPages, *totalPages);
  nd::log::info("Will process {} pages (total: {})", maxPages, *totalPages);

  {
    // Joined (the wait for every worker) when this block ends, on every path.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(std::max<std::int64_t>(maxPages, 0)));
    for (std::int64_t page = maxPages; page >= 1; --page) {
      {
        std::lock_guard lock(crawl.mu);
        if (crawl.stopProcessing) break;
      }
      std::uint64_t ticket = crawl.semaphore.draw();
      try {
        workers.emplace_back([this, &crawl, &username, page, ticket] { pageWorker(crawl, username, page, ticket); });
      } catch (const std::system_error& e) {
        crawl.semaphore.abandon(ticket);
        nd::log::info("Error processing page {}: {}", page, e.what());
      }
      pause(PauseKind::launch, kLaunchGap);
    }
  }

  if (auto updated = UpdateUserInventory(workDir_, username, crawl.currentIDs); !updated) {
    nd::log::info("Warning: failed to update inventory: {}", updated.error().message());
  }

  ScraperResult result;
  result.Username = username;
  result.TotalRecords = static_cast<std::int64_t>(crawl.allListings.size());
  result.NewRecords = result.TotalRecords;
  result.Listings = std::move(crawl.allListings);
  result.Success = true;
  nd::log::info("=== Finished fetching inventory for {}, total records: {} ===", username, result.TotalRecords);
  return result;
}

}  // namespace nd::scraper
