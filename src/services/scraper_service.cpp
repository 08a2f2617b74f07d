#include "services/scraper_service.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "database/database.hpp"

namespace nd::services {
namespace {

using database::Tx;
using models::Listing;
using models::Record;
using models::Seller;
using scraper::ParsedListing;

// Held for the whole transaction of one listing: every lookup-then-insert
// of sellers, records and listings in this process happens one at a time,
// so concurrent crawls cannot both find nothing and both insert.
std::mutex& ingestionMutex() {
  static std::mutex m;
  return m;
}

// Identity of a listing. The price is compared as the column stores it
// (rounded to two decimals), so a price sent with more decimals still finds
// its stored row.
constexpr std::string_view kSameListing =
    "seller_id = ? AND record_id = ? AND record_price = round(?::numeric, 2) AND media_condition = ?";

// Lets a failed insert be undone without losing the transaction.
constexpr std::string_view kSavepoint = "SAVEPOINT record_insert";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT record_insert";

// The listing's descriptive fields, written on every sighting of a release.
void copyRecordFields(Record& record, const ParsedListing& listing) {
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

Result<Record> insertRecord(Tx& tx, const ParsedListing& listing, const std::string& key) {
  Record record;
  record.DiscogsID = key;
  record.Added = database::db_now();
  copyRecordFields(record, listing);
  if (auto marked = tx.exec(kSavepoint); !marked) return std::unexpected(marked.error());
  if (auto inserted = tx.insert(record); !inserted) {
    if (inserted.error().is(ErrorKind::unique_violation)) {
      if (auto undone = tx.exec(kRollbackToSavepoint); !undone) return std::unexpected(undone.error());
    }
    return std::unexpected(inserted.error());
  }
  return record;
}

void rollbackQuietly(Tx& tx) {
  if (tx.open()) (void)tx.rollback();
}

}  // namespace

ScraperService::ScraperService(std::shared_ptr<database::DB> db, std::shared_ptr<const config::Config> config,
                               std::unique_ptr<scraper::Scraper> scraper)
    : db(std::move(db)), config(std::move(config)), scraper(std::move(scraper)) {}

scraper::ScraperSettings scraperSettingsFrom(const config::Config& cfg) {
  scraper::ScraperSettings settings;
  settings.ConsumerKey = cfg.External.DiscogsConsumerKey;
  settings.ConsumerSecret = cfg.External.DiscogsConsumerSecret;
  settings.APIURL = cfg.External.DiscogsAPIURL;
  settings.WebsiteURL = cfg.External.DiscogsWebsiteURL;
  return settings;
}

Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          std::shared_ptr<const config::Config> cfg) {
  auto settings = scraperSettingsFrom(*cfg);
  return NewScraperService(std::move(db), std::move(cfg), std::move(settings));
}

Result<std::shared_ptr<ScraperService>> NewScraperService(std::shared_ptr<database::DB> db,
                                                          std::shared_ptr<const config::Config> cfg,
                                                          scraper::ScraperSettings settings) {
  auto crawler = scraper::NewScraper(std::move(settings));
  if (!crawler) return wrap("failed to create scraper", std::move(crawler.error()));
  return std::make_shared<ScraperService>(std::move(db), std::move(cfg), std::move(*crawler));
}

Result<scraper::ScraperResult> ScraperService::ScrapeUserInventory(const std::string& username) const {
  log::info("Starting scrape for user: {}", username);
  auto result = scraper->GetInventory(username);
  if (!result) return wrap("failed to scrape inventory", std::move(result.error()));
  if (result->Success) {
    (void)saveListingsToDatabase(result->Listings);
    log::info("Successfully scraped {} listings for user {}", result->Listings.size(), username);
  }
  return result;
}

Status ScraperService::saveListingsToDatabase(const std::vector<ParsedListing>& listings) const {
  for (const ParsedListing& listing : listings) {
    if (auto saved = saveListing(listing); !saved) {
      log::info("Failed to save listing {}: {}", listing.DiscogsID, saved.error().message());
    }
  }
  return ok();
}

Status ScraperService::saveListing(const ParsedListing& listing) const {
  std::lock_guard serial(ingestionMutex());
  auto tx = db->begin();
  if (!tx) {
    return wrap("failed to create/get record", Error::wrap("failed to query record", std::move(tx.error())));
  }
  // A thrown failure must not leave the transaction open or end the batch;
  // it is reported like any other failure of this listing.
  try {
    return saveListingInTx(*tx, listing);
  } catch (const std::exception& e) {
    rollbackQuietly(*tx);
    return failf("unexpected failure: {}", e.what());
  } catch (...) {
    rollbackQuietly(*tx);
    return fail("unexpected failure");
  }
}

Status ScraperService::saveListingInTx(Tx& tx, const ParsedListing& listing) const {
  auto record = createOrGetRecord(tx, listing);
  if (!record) {
    rollbackQuietly(tx);
    return wrap("failed to create/get record", std::move(record.error()));
  }
  auto seller = createOrGetSeller(tx, listing.Seller, listing.Currency);
  if (!seller) {
    rollbackQuietly(tx);
    return wrap("failed to create/get seller", std::move(seller.error()));
  }

  Listing row;
  row.SellerID = seller->ID;
  row.RecordID = record->ID;
  row.RecordPrice = listing.RecordPrice;
  row.MediaCondition = listing.MediaCondition;
  row.Kept = true;

  auto existing = tx.model<Listing>()
                      .where(kSameListing, seller->ID, record->ID, listing.RecordPrice, listing.MediaCondition)
                      .first();
  if (!existing) {
    if (!existing.error().is(ErrorKind::not_found)) {
      rollbackQuietly(tx);
      return wrap("failed to check existing listing", std::move(existing.error()));
    }
    if (auto inserted = tx.insert(row); !inserted) {
      rollbackQuietly(tx);
      return wrap("failed to create listing", std::move(inserted.error()));
    }
  }
  // Found or inserted: the record and seller changes are kept either way.
  return tx.commit();
}

Result<Record> ScraperService::createOrGetRecord(Tx& tx, const ParsedListing& listing) const {
  const std::string key = fmt::format("{}", listing.DiscogsID);
  auto record = tx.model<Record>().where("discogs_id = ?", key).first();
  if (!record && record.error().is(ErrorKind::not_found)) {
    auto created = insertRecord(tx, listing, key);
    if (created || !created.error().is(ErrorKind::unique_violation)) {
      if (!created) return wrap("failed to create record", std::move(created.error()));
      return created;
    }
    // Stored by another writer since our lookup: update theirs.
    record = tx.model<Record>().where("discogs_id = ?", key).first();
    if (!record && record.error().is(ErrorKind::not_found)) {
      return wrap("failed to create record", std::move(created.error()));
    }
  }
  if (!record) return wrap("failed to query record", std::move(record.error()));

  copyRecordFields(*record, listing);
  if (auto saved = tx.save(*record); !saved) return wrap("failed to update record", std::move(saved.error()));
  return record;
}

Result<Seller> ScraperService::createOrGetSeller(Tx& tx, const std::string& sellerName,
                                                 const std::string& currency) const {
  auto seller = tx.model<Seller>().where("name = ?", sellerName).first();
  if (!seller) {
    if (!seller.error().is(ErrorKind::not_found)) return wrap("failed to query seller", std::move(seller.error()));
    Seller created;
    created.Name = sellerName;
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

Result<boost::json::object> ScraperService::GetScrapingStats() const {
  auto listings = db->model<Listing>().count();
  if (!listings) return wrap("failed to count listings", std::move(listings.error()));
  auto records = db->model<Record>().count();
  if (!records) return wrap("failed to count records", std::move(records.error()));
  auto sellers = db->model<Seller>().count();
  if (!sellers) return wrap("failed to count sellers", std::move(sellers.error()));
  auto [requests, sleep] = scraper->rateLimiter().GetCurrentRate();

  boost::json::object stats;
  stats["total_listings"] = *listings;
  stats["total_records"] = *records;
  stats["total_sellers"] = *sellers;
  stats["current_requests"] = requests;
  stats["current_sleep_time"] = duration_text(sleep);
  return stats;
}

Status ScraperService::TestConnection() const {
  auto result = scraper->GetInventory("discogs");
  if (!result) return wrap("connection test failed", std::move(result.error()));
  if (!result->Success) return failf("connection test failed: {}", result->Error);
  return ok();
}

}  // namespace nd::services
