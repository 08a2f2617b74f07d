// POST /follow-seller/, POST /unfollow-seller/ and GET /followed-sellers/:
// the sellers whose inventories the schedule crawls again every
// FOLLOW_CRAWL_INTERVAL (services/follow_scheduler.hpp). The seller name is
// the form field `seller`, kept exactly as sent (the marketplace's user
// name, as in POST /api/scraper/go/:seller).

#include <chrono>
#include <optional>
#include <string>

#include "core/unicode.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "handlers/text_input.hpp"
#include "json/writer.hpp"
#include "models/followed_seller_queries.hpp"

namespace nd::handlers {
namespace {

constexpr std::string_view kNoSeller = "Seller name is required";

// A name the marketplace could have: UTF-8 without control characters, at
// most kMaxTermCharacters long.
bool acceptable_name(std::string_view name) {
  if (term_too_long(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    auto d = unicode::decode_utf8(name.substr(i));
    if (d.code_point == unicode::kReplacement || d.code_point < 0x20 || d.code_point == 0x7f) return false;
    i += d.width;
  }
  return true;
}

void write_time(json::Writer& w, std::string_view key, const std::optional<Timestamp>& t) {
  w.key(key);
  if (t) {
    w.string(rfc3339(*t));
  } else {
    w.null();
  }
}

void write_followed(json::Writer& w, const models::FollowedSeller& f, std::chrono::seconds interval) {
  std::optional<Timestamp> next;
  if (f.LastCrawlStartedAt) next = Timestamp::from_sys(f.LastCrawlStartedAt->to_sys() + interval);
  w.begin_object();
  w.member("seller", f.Seller);
  w.member("followed_at", rfc3339(f.FollowedAt));
  write_time(w, "last_crawl_started_at", f.LastCrawlStartedAt);
  write_time(w, "last_crawl_finished_at", f.LastCrawlFinishedAt);
  w.member("last_outcome", f.LastOutcome);
  w.member("last_error", f.LastError);
  w.member("listings_stored", f.LastStored);
  w.member("listings_failed", f.LastFailed);
  write_time(w, "next_crawl_at", next);
  w.end_object();
}

// A failed statement: an empty 500, the reason in the request log.
void reply_failure(http::Response& res, const Error& error) {
  res.record_error("followed sellers: " + error.message());
  res.empty(500);
}

}  // namespace

void Handler::FollowSeller(const http::Request& req, http::Response& res) const {
  const std::string seller = req.form("seller");
  if (seller.empty()) return reply_error(res, 400, kNoSeller);
  if (!acceptable_name(seller)) return reply_error(res, 400, "Invalid seller name");

  // Followed twice is followed once: the same reply either way.
  if (auto followed = models::follow_seller(*db, seller); !followed) return reply_failure(res, followed.error());
  reply_message(res, 200, "Following seller!");
}

void Handler::UnfollowSeller(const http::Request& req, http::Response& res) const {
  const std::string seller = req.form("seller");
  if (seller.empty()) return reply_error(res, 400, kNoSeller);

  auto removed = models::unfollow_seller(*db, seller);
  if (!removed) return reply_failure(res, removed.error());
  if (!*removed) return reply_error(res, 404, "Not a followed seller");
  reply_message(res, 200, "Unfollowed seller!");
}

void Handler::GetFollowedSellers(const http::Request&, http::Response& res) const {
  // From the primary: a seller just followed, or a crawl just ended, shows.
  auto followed = models::followed_sellers(*db);
  if (!followed) return reply_failure(res, followed.error());
  json::Writer w;
  w.begin_array();
  for (const auto& f : *followed) write_followed(w, f, config->Ops.FollowCrawlInterval);
  w.end_array();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
