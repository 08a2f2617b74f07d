/*
 * Crawls one seller's inventory through signed marketplace requests and returns the listings worth
 * storing. NewScraper authenticates first, since each request is signed with the token it stores.
 * GetInventory reads the seller's history, asks for the page count and starts a thread per page,
 * highest page first; PageSlots limits how many work at once. Workers add their results to the
 * shared Crawl under its mutex, and a known record or a stop request keeps further pages from
 * starting. Once the workers are joined, the IDs seen are merged into the history and the listings
 * move into the result.
 */
#include "scraper/scraper.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "metrics/outside_calls.hpp"
#include "scraper/listing.hpp"
#include "scraper/oauth.hpp"
#include "scraper/page_slots.hpp"
#include "scraper/user_agent.hpp"

namespace nd::scraper {
namespace {

constexpr std::chrono::milliseconds kRequestTimeout{30'000};
constexpr int kPageSlots = 3;
constexpr std::chrono::milliseconds kLaunchGap{100};
constexpr std::chrono::milliseconds kPagePauseMin{250};
// The spread is exclusive: 250 ms plus 0 to 499 ms gives a pause of 250 to 749 ms.
constexpr std::chrono::milliseconds kPagePauseSpread{500};

// Lets the request URLs be built as "{}/users/..." without a double slash, however many slashes
// the setting ends in.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Gives a worker's slot back however the worker ends.
struct SlotHold {
  // Create this only after acquire has returned, or the destructor hands back a slot that was
  // never taken.
  PageSlots& slots;
  ~SlotHold() { slots.release(); }
};

}  // namespace

// The state of one GetInventory call, shared with its page workers.
struct Scraper::Crawl {
  std::unordered_set<std::int64_t> previous_ids;  // read-only once workers run
  const CrawlObserver* observer = nullptr;
  std::int64_t pages = 0;
  PageSlots semaphore{kPageSlots};
  std::mutex mu;  // guards the three below
  bool stop_processing = false;
  std::vector<ParsedListing> all_listings;
  std::vector<PageSeen> seen;  // pages in the order they finished

  // Records a page that gave nothing. It has no IDs of its own to offer, but its entry makes
  // ids_for_history leave out the pages above it.
  void page_missed(std::int64_t page) {
    std::lock_guard lock(mu);
    seen.push_back(PageSeen{page, {}, 0, true});
  }
  // The IDs the history may take (see GetInventory): pages below the
  // lowest page that missed something, and that page's IDs after its miss.
  std::vector<std::int64_t> ids_for_history() const;
};

// Takes no lock, so it may run only after the workers are joined. With pages 1 to 3 seen and page
// 2 missed with from = 4, page 3 is left out, page 2 gives its IDs from index 4 on, and page 1
// gives all of its IDs.
std::vector<std::int64_t> Scraper::Crawl::ids_for_history() const {
  std::optional<std::int64_t> lowest_missed;
  // Needs a pass of its own: seen is in finishing order, so the lowest missed page may come last.
  for (const PageSeen& p : seen) {
    if (p.missed && (!lowest_missed || p.page < *lowest_missed)) lowest_missed = p.page;
  }
  std::vector<std::int64_t> ids;
  for (const PageSeen& p : seen) {
    if (lowest_missed && p.page > *lowest_missed) continue;
    std::size_t from = lowest_missed && p.page == *lowest_missed ? p.from : 0;
    ids.insert(ids.end(), p.ids.begin() + static_cast<std::ptrdiff_t>(std::min(from, p.ids.size())), p.ids.end());
  }
  return ids;
}

std::string seller_path_segment(const std::string& username) {
  // "." and ".." would be taken as path steps; written escaped they stay
  // a name.
  if (!username.empty() && username.find_first_not_of('.') == std::string::npos) {
    // Percent-encoding leaves dots as they are, so they are escaped by hand: ".." becomes
    // "%2E%2E".
    std::string out;
    for (std::size_t i = 0; i < username.size(); ++i) out += "%2E";
    return out;
  }
  return oauth::percent_encode(username);
}

Scraper::Scraper(ScraperSettings settings)
    : api_url_(strip_trailing_slashes(settings.APIURL)),
      max_pages_(settings.MaxPages),
      per_page_(settings.PerPage),
      history_(settings.History ? settings.History : std::make_shared<SellerHistoryFile>(kInventoryFileName)),
      sleep_(settings.sleep ? settings.sleep : real_sleeper()),
      http_client_(kRequestTimeout, settings.MaxReplyBytes) {
  // The callback captures its own copy of the sleeper, so the tracker does not point back into
  // this Scraper.
  Sleeper sleep = sleep_;
  rate_limiter_ = NewRateLimitTracker(settings.clock,
                                      [sleep](std::chrono::nanoseconds d) { sleep(PauseKind::rate, d); });
}

Result<std::unique_ptr<Scraper>> NewScraper(ScraperSettings settings) {
  // Filled before settings is moved into the constructor, after which its strings have unspecified
  // content.
  AuthSettings auth{settings.ConsumerKey, settings.ConsumerSecret, settings.APIURL,
                    settings.WebsiteURL,  settings.TokenFile,      settings.console};
  std::unique_ptr<Scraper> scraper(new Scraper(std::move(settings)));
  auto authorization = AuthenticateClient(auth, scraper->http_client_);
  if (!authorization) return wrap("failed to authenticate", authorization.error());
  scraper->oauth_config_ = authorization->config;
  scraper->token_ = authorization->token;
  return scraper;
}

Result<DiscogsInventoryResponse> Scraper::fetch_inventory(const std::string& url) const {
  oauth::Credentials creds{oauth_config_.ConsumerKey, oauth_config_.ConsumerSecret, token_.Token, token_.TokenSecret};
  // Signs the very URL that is sent below; changing the query afterwards would invalidate the
  // signature.
  auto header = oauth::sign_request("GET", url, creds);
  if (!header) return wrap("failed to create request", header.error());

  httpclient::Request request;
  request.url = url;
  request.headers = {{"Authorization", *header}, {"User-Agent", kUserAgent}};
  auto response = http_client_.send(request);
  // Counted before the checks below, so failed calls are counted too; status 0 stands for a
  // request that got no reply.
  metrics::count_outside_call(metrics::OutsideService::marketplace,
                              metrics::call_outcome(response ? response->status : 0));
  if (!response) return wrap("failed to make request", response.error());
  if (response->status != 200) return failf("API returned status {}", response->status);
  auto page = decode_inventory_response(response->body);
  if (!page) return wrap("failed to decode response", page.error());
  return page;
}

Result<std::int64_t> Scraper::total_pages(const std::string& username) const {
  // AddRequest comes before Sleep: if this request closes a window, the adjusted pause already
  // applies to it.
  rate_limiter_->AddRequest("inventory_total_pages");
  rate_limiter_->Sleep();
  auto page = fetch_inventory(
      fmt::format("{}/users/{}/inventory?page=1&per_page=1", api_url_, seller_path_segment(username)));
  if (!page) return std::unexpected(page.error());
  return page->Pagination.Pages;
}

Result<Scraper::PageResult> Scraper::process_page(const std::string& username, std::int64_t page,
                                                  const std::unordered_set<std::int64_t>& previous_ids) const {
  rate_limiter_->AddRequest(fmt::format("inventory_page_{}", page));
  rate_limiter_->Sleep();
  auto response = fetch_inventory(fmt::format("{}/users/{}/inventory?page={}&per_page={}", api_url_,
                                              seller_path_segment(username), page, per_page_));
  if (!response) return std::unexpected(response.error());

  PageResult result;
  for (const DiscogsListing& listing : response->Listings) {
    // A known record ends the page. With listings 9, 8, 7 and 7 known, ids becomes 9, 8 and the
    // rest of the page is not looked at.
    if (previous_ids.contains(listing.Release.ID)) {
      result.should_stop = true;
      break;
    }
    // Recorded before the keeper filter, so the history also holds records that are not stored and
    // a later crawl can stop at them.
    result.ids.push_back(listing.Release.ID);
    if (!is_keeper(listing)) continue;
    // One pause per retained listing paces the crawl.
    pause(PauseKind::listing, listing_pause());
    result.listings.push_back(parse_listing(listing));
  }
  return result;
}

void Scraper::page_worker(Crawl& crawl, const std::string& username, std::int64_t page_num,
                          std::uint64_t ticket) const {
  // Each drawn ticket has to be served, even if the crawl is already stopping, because later
  // tickets wait until this one has passed.
  crawl.semaphore.acquire(ticket);
  SlotHold hold{crawl.semaphore};
  {
    std::lock_guard lock(crawl.mu);
    // Checked after the wait for a slot, as another page may have met a known record meanwhile.
    // Such a page is not recorded as missed.
    if (crawl.stop_processing || stop_requested()) return;
  }
  pause(PauseKind::page, random_pause(kPagePauseMin, kPagePauseSpread));

  Result<PageResult> page = fail("no result");
  // An exception that leaves a thread's function terminates the process, so a failure in the
  // page's work is turned into an error result and costs only this page.
  try {
    page = process_page(username, page_num, crawl.previous_ids);
  } catch (const std::exception& e) {
    page = fail(e.what());
  }
  if (!page) {
    nd::log::info("Error processing page {}: {}", page_num, page.error().message());
    crawl.page_missed(page_num);
    return;
  }

  std::size_t page_count = page->listings.size();
  PageSeen seen{page_num, page->ids, 0, false};
  if (crawl.observer->page_done) {
    // Called on the worker's thread without crawl.mu held, so calls for up to three pages can
    // overlap.
    PageKept kept = crawl.observer->page_done(
        PageDone{page_num, crawl.pages, page->ids.size(), page->listings, page->should_stop});
    if (!kept.missed.empty()) {
      seen.missed = true;
      seen.from = seen.ids.size();  // a miss not found among the IDs keeps none
      // Searches backwards for the last missed ID. With IDs 10, 11, 12, 13 and 11 missed, from
      // becomes 2 and only 12 and 13 may enter the history.
      for (std::size_t i = seen.ids.size(); i-- > 0;) {
        if (std::ranges::find(kept.missed, seen.ids[i]) != kept.missed.end()) {
          seen.from = i + 1;
          break;
        }
      }
    }
  }
  // Held to the end of the function and released before the slot, because hold was declared
  // earlier. The worker that gets the slot next therefore sees stop_processing.
  std::lock_guard lock(crawl.mu);
  if (page->should_stop) {
    crawl.stop_processing = true;
    nd::log::info("Found previously seen record on page {}, stopping", page_num);
  }
  std::move(page->listings.begin(), page->listings.end(), std::back_inserter(crawl.all_listings));
  crawl.seen.push_back(std::move(seen));
  nd::log::info("Processed page {}: {} listings, total so far: {}", page_num, page_count, crawl.all_listings.size());
}

Result<ScraperResult> Scraper::GetInventory(const std::string& username, const CrawlObserver& observer) const {
  nd::log::info("=== Starting inventory fetch for {} ===", username);

  auto previous = history_->entry(username);
  if (!previous) return wrap("failed to load previous inventory", previous.error());

  // Declared outside the workers' block, since the threads use it by reference and must be joined
  // before it is destroyed.
  Crawl crawl;
  crawl.observer = &observer;
  crawl.previous_ids.insert(previous->RecordIDs.begin(), previous->RecordIDs.end());
  nd::log::info("Found {} previous records for {}", crawl.previous_ids.size(), username);

  auto all_pages = total_pages(username);
  if (!all_pages) return wrap("failed to get total pages", all_pages.error());
  std::int64_t max_pages = std::min(max_pages_, *all_pages);
  nd::log::info("Will process {} pages (total: {})", max_pages, *all_pages);
  crawl.pages = max_pages;
  if (observer.planned) observer.planned(max_pages);

  {
    // Joined (the wait for every worker) when this block ends, on every path.
    std::vector<std::jthread> workers;
    // A negative page count is raised to 0 first; converted to size_t it would become a huge size
    // and reserve would throw.
    workers.reserve(static_cast<std::size_t>(std::max<std::int64_t>(max_pages, 0)));
    for (std::int64_t page = max_pages; page >= 1; --page) {
      {
        std::lock_guard lock(crawl.mu);
        if (crawl.stop_processing || stop_requested()) break;
      }
      // Drawn on this thread, not in the worker, so that ticket order is launch order.
      std::uint64_t ticket = crawl.semaphore.draw();
      try {
        workers.emplace_back([this, &crawl, &username, page, ticket] { page_worker(crawl, username, page, ticket); });
      } catch (const std::system_error& e) {
        // Without this, workers launched later would wait forever for the unused ticket, and so
        // would the join.
        crawl.semaphore.abandon(ticket);
        nd::log::info("Error processing page {}: {}", page, e.what());
        crawl.page_missed(page);
      }
      pause(PauseKind::launch, kLaunchGap);
    }
  }

  // The workers are joined by now, so crawl is read without its mutex from here on.
  ScraperResult result;
  if (stop_requested()) {
    nd::log::info("Crawl of {} stopped on request; its history is left as it was", username);
  } else if (auto updated = history_->merge(username, crawl.ids_for_history()); !updated) {
    // A failed history update does not fail the crawl: the listings are still returned with
    // Success set, and HistoryError carries the reason.
    nd::log::info("Warning: failed to update inventory: {}", updated.error().message());
    result.HistoryError = std::move(updated.error());
  }

  result.Username = username;
  // Must be read before all_listings is moved into the result below.
  result.TotalRecords = static_cast<std::int64_t>(crawl.all_listings.size());
  result.NewRecords = result.TotalRecords;
  result.Listings = std::move(crawl.all_listings);
  result.Success = true;
  nd::log::info("=== Finished fetching inventory for {}, total records: {} ===", username, result.TotalRecords);
  return result;
}

}  // namespace nd::scraper
