// The in-process crawler's routes: crawl and store one seller, the crawl
// statistics, and the marketplace connection test. A crawl or a test runs
// inside its request and may take minutes; other requests are served on
// their own threads meanwhile.

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "services/scraper_service.hpp"

namespace nd::handlers {
namespace {

// Shared by the four handlers below, so a null scraper_service gives the same 503 text on each of
// their routes.
constexpr std::string_view kScraperUnavailable = "In-process scraper service is not available";

}  // namespace

void Handler::TriggerLocalScraper(const http::Request& req, http::Response& res) const {
  std::string seller = req.param("seller");
  if (seller.empty()) return reply_error(res, 400, "Seller name is required");
  if (!scraper_service) return reply_error(res, 503, kScraperUnavailable);

  auto result = scraper_service->ScrapeUserInventory(seller);
  if (!result) {
    log::info("Error running in-process scraper: {}", result.error().message());
    return reply_error(res, 500, "Failed to scrape inventory: " + result.error().message());
  }
  if (!result->Success) return reply_error(res, 500, result->Error);

  json::Writer w;
  w.begin_object()
      .member("failed", result->Failed)
      .member("message", fmt::format("Successfully scraped {} listings for {}", result->TotalRecords, seller))
      .member("new_records", result->NewRecords)
      .member("stored", result->Stored)
      .member("success", true)
      .member("total_records", result->TotalRecords)
      .member("username", result->Username)
      .end_object();
  reply_json(res, 200, w);
}

void Handler::GetScraperStats(const http::Request&, http::Response& res) const {
  if (!scraper_service) return reply_error(res, 503, kScraperUnavailable);

  auto stats = scraper_service->GetScrapingStats();
  if (!stats) {
    log::info("Error getting scraper stats: {}", stats.error().message());
    return reply_error(res, 500, "Failed to get scraper stats: " + stats.error().message());
  }
  json::Writer w;
  // The service's value is the whole reply body, with no object wrapped around it.
  write_json_value(w, *stats);  // keys in byte order
  reply_json(res, 200, w);
}

// Writes one object for each crawl that Progress() reports; when it reports none, the reply still
// has "crawls", as an empty array rather than null.
void Handler::GetScraperProgress(const http::Request&, http::Response& res) const {
  if (!scraper_service) return reply_error(res, 503, kScraperUnavailable);

  json::Writer w;
  w.begin_object().key("crawls").begin_array();
  for (const services::CrawlProgress& crawl : scraper_service->Progress()) {
    w.begin_object()
        .member("seller", crawl.seller)
        .member("started_at", rfc3339(crawl.started_at))
        .member("state", crawl.state)
        .member("total_pages", crawl.total_pages)
        .member("pages_done", crawl.pages_done)
        .member("listings_stored", crawl.listings_stored)
        .member("listings_skipped", crawl.listings_skipped)
        .member("listings_failed", crawl.listings_failed)
        .member("stopping_at_seen_record", crawl.stopping_at_seen_record)
        .key("finished_at");
    // The key "finished_at" is already written, so each branch must write exactly one value: the
    // finish time, or null for a crawl that has none yet. Without the null, the next member would
    // follow a key that has no value.
    if (crawl.finished_at) {
      w.string(rfc3339(*crawl.finished_at));
    } else {
      w.null();
    }
    w.member("error", crawl.error).end_object();
  }
  w.end_array().end_object();
  reply_json(res, 200, w);
}

void Handler::TestScraperConnection(const http::Request&, http::Response& res) const {
  if (!scraper_service) return reply_error(res, 503, kScraperUnavailable);

  if (auto tested = scraper_service->TestConnection(); !tested) {
    log::info("Scraper connection test failed: {}", tested.error().message());
    json::Writer w;
    // Carries success false beside the error, to match the success true of the 200 reply, so a
    // client can read the same field in both cases.
    w.begin_object()
        .member("error", "Connection test failed: " + tested.error().message())
        .member("success", false)
        .end_object();
    return reply_json(res, 500, w);
  }
  json::Writer w;
  w.begin_object().member("message", "Discogs API connection successful").member("success", true).end_object();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
