// The front page: counts, model accuracy and the record of the day (see
// day_pick.hpp for how the pick is chosen).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/statement_group.hpp"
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
// a few rows), else (or when that read fails) three table scans. Each group
// of statements goes to the database together, the accuracy's with the
// first.
DashboardCounts read_counts(database::DB& db, const models::SchemaFeatures& schema) {
  DashboardCounts c;
  bool counted = false;
  std::optional<double> accuracy;
  if (schema.row_counts) {
    auto rows = database::batch_built(db, {models::kept_counts_statement(), models::newest_model_accuracy_statement(db)});
    if (auto kept = models::kept_counts_from(rows[0])) {
      c.num_records = kept->records;
      c.num_listings = kept->listings;
      c.unevaluated = kept->unevaluated_listings;
      counted = true;
    }
    accuracy = models::newest_model_accuracy_from(db, std::move(rows[1]));
  }
  if (!counted) {
    std::vector<Result<database::Statement>> group = {models::count_records_statement(db),
                                                      models::count_listings_statement(db),
                                                      models::count_unevaluated_statement(db)};
    if (!schema.row_counts) group.push_back(models::newest_model_accuracy_statement(db));
    auto rows = database::batch_built(db, std::move(group));
    if (auto n = database::count_from(rows[0])) c.num_records = *n;
    if (auto n = database::count_from(rows[1])) c.num_listings = *n;
    if (auto n = database::count_from(rows[2])) c.unevaluated = *n;
    if (rows.size() > 3) accuracy = models::newest_model_accuracy_from(db, std::move(rows[3]));
  }
  if (accuracy) c.accuracy = *accuracy * 100.0;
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
