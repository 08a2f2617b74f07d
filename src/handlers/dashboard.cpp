// The front page: counts, model accuracy and the record of the day (see
// day_pick.hpp for how the pick is chosen).

#include <cstdint>
#include <string_view>

#include "database/database.hpp"
#include "handlers/day_pick.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "models/json.hpp"
#include "models/listing_queries.hpp"
#include "models/recommendation_queries.hpp"
#include "models/row_count_queries.hpp"
#include "models/record_queries.hpp"

namespace nd::handlers {
namespace {

// The dashboard answers the development front-end whatever the CORS
// policy said.
constexpr std::string_view kDashboardOrigin = "http://localhost:5173";
constexpr std::int64_t kListingsPerKind = 10;

struct DashboardCounts {
  std::int64_t num_records = 0;
  std::int64_t num_listings = 0;
  double accuracy = 0;  // percent
  std::int64_t unevaluated = 0;
};

// Counts and lookups that fail leave their zero values: the dashboard
// always answers. The kept counts when the database has them (one read of
// a few rows), else three table scans.
DashboardCounts read_counts(database::DB& db, const models::SchemaFeatures& schema) {
  DashboardCounts c;
  if (auto kept = schema.row_counts ? models::kept_counts(db) : fail("no kept counts")) {
    c.num_records = kept->records;
    c.num_listings = kept->listings;
    c.unevaluated = kept->unevaluated_listings;
  } else {
    if (auto n = models::count_records(db)) c.num_records = *n;
    if (auto n = models::count_listings(db)) c.num_listings = *n;
    if (auto n = models::count_unevaluated(db)) c.unevaluated = *n;
  }
  if (auto accuracy = models::newest_model_accuracy(db)) c.accuracy = *accuracy * 100.0;
  return c;
}

template <class T>
void write_or_null(json::Writer& w, const std::optional<T>& v) {
  if (v) {
    models::write_json(w, *v);
  } else {
    w.null();
  }
}

void write_dashboard(json::Writer& w, const DashboardCounts& c, const DashboardPick& pick) {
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
  for (const auto& [key, value] : pick.breakdown) {
    w.key(key);
    write_json_value(w, value);
  }
  w.end_object();
  w.end_object();
}

}  // namespace

void Handler::GetDashboard(const http::Request& req, http::Response& res) const {
  const bool force_refresh = req.query("force_refresh") == "1";
  const DashboardCounts counts = read_counts(*db, schema);
  const DashboardPick pick = dashboard_pick(*db, *external_service, force_refresh);

  res.headers().set("Access-Control-Allow-Origin", kDashboardOrigin);
  json::Writer w;
  write_dashboard(w, counts, pick);
  reply_json(res, 200, w);
}

void Handler::GetDashboardListings(const http::Request&, http::Response& res) const {
  auto best = models::best_scored(*db, kListingsPerKind);
  auto random = models::random_listings(*db, kListingsPerKind);

  json::Writer w;
  const bool any_random = random && !random->empty();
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
