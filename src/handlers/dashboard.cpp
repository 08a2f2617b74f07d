// The front page: counts, model accuracy and the record of the day (see
// services/dashboard_counts.hpp and services/day_pick.hpp for how each is
// read).

#include <cstdint>
#include <optional>
#include <string_view>

#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "models/json.hpp"
#include "models/listing_queries.hpp"
#include "services/dashboard_counts.hpp"
#include "services/day_pick.hpp"

namespace nd::handlers {
namespace {

// The dashboard answers the development front-end whatever the CORS
// policy said.
constexpr std::string_view kDashboardOrigin = "http://localhost:5173";
// Passed to the best-scored and the random query separately, so a full reply holds 20 listings,
// not 10.
constexpr std::int64_t kListingsPerKind = 10;

// The caller has already written the key, so an empty optional must still write a value, here
// null, to keep the JSON well formed.
template <class T>
void write_or_null(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    models::write_json(w, *v);
  } else {
    w.null();
  }
}

void write_dashboard(json::Writer& w, const services::DashboardCounts& c, const services::DashboardPick& pick) {
  w.begin_object();
  w.member("num_records", c.num_records);
  w.member("num_listings", c.num_listings);
  w.member("accuracy", c.accuracy);
  w.member("unevaluated", c.unevaluated);
  w.key("record_of_the_day");
  write_or_null(w, pick.listing);
  w.key("record_of_the_day_obj");
  write_or_null(w, pick.day);
  w.key("breakdown").begin_object();
  // The breakdown's keys go out as they stand, so an entry added to the map reaches the front-end
  // without a change here.
  for (const auto& [key, value] : pick.breakdown) {
    w.key(key);
    write_json_value(w, value);
  }
  w.end_object();
  w.end_object();
}

}  // namespace

void Handler::GetDashboard(const http::Request& req, http::Response& res) const {
  // Only the exact text 1 forces a refresh; "true" or an absent parameter does not.
  const bool force_refresh = req.query("force_refresh") == "1";
  const services::DashboardCounts counts = services::read_dashboard_counts(*db, schema);
  const services::DashboardPick pick = services::dashboard_pick(*db, *external_service, force_refresh);

  res.headers().set("Access-Control-Allow-Origin", kDashboardOrigin);
  json::Writer w;
  write_dashboard(w, counts, pick);
  reply_json(res, 200, w);
}

// The two queries run one after the other and fail independently: the rows of one are still sent
// when the other fails. Best-scored listings come first, then the random ones, and nothing removes
// duplicates, so a listing found by both appears twice.
void Handler::GetDashboardListings(const http::Request&, http::Response& res) const {
  auto best = models::best_scored(*db, kListingsPerKind);
  auto random = models::random_listings(*db, kListingsPerKind);

  json::Writer w;
  const bool any_random = random && !random->empty();
  // A best-scored query that succeeds with no rows still gives a list, so without random rows the
  // reply is []. It is null only when that query failed and the random one failed or found
  // nothing.
  if (!best && !any_random) {
    w.null();
  } else {
    w.begin_array();
    if (best) {
      for (const auto& listing : *best) models::write_json(w, listing);
    }
    if (any_random) {
      for (const auto& listing : *random) models::write_json(w, listing);
    }
    w.end_array();
  }
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
