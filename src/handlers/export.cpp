// GET /export-listings: the newest listings with their record and seller as
// a CSV download, streamed while it is written.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/csv_writer.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "models/listing_queries.hpp"
#include "models/models.hpp"

namespace nd::handlers {
namespace {

constexpr std::int64_t kExportedListings = 5000;

constexpr std::string_view kHeader[] = {
    "Listing ID", "Record Artist",   "Record Title", "Record Label", "Record Format", "Record Year",
    "Seller",     "Record Price",    "Media Condition", "Score",     "Kept",          "Evaluated",
};

std::string_view flag(bool v) { return v ? "true" : "false"; }

// Two decimals; the column types allow NaN, which is written "NaN" (as are
// "+Inf" and "-Inf"), not in the lower case the formatter would use.
std::string two_decimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", v);
}

void write_listing(csv::Writer& out, const models::Listing& l) {
  const std::string id = std::to_string(l.ID);
  const std::string year = l.Record.Year ? std::to_string(*l.Record.Year) : std::string();
  const std::string price = two_decimals(l.RecordPrice);
  const std::string score = two_decimals(l.Score);
  out.write_record({id, l.Record.Artist, l.Record.Title, l.Record.Label, l.Record.Format, year, l.Seller.Name, price,
                    l.MediaCondition, score, flag(l.Kept), flag(l.Evaluated)});
}

}  // namespace

void Handler::ExportListingsCsv(const http::Request&, http::Response& res) const {
  auto found = models::newest_listings(*db, kExportedListings);
  // A failed query still gives a file: the header line alone.
  auto listings = std::make_shared<const std::vector<models::Listing>>(
      found ? std::move(*found) : std::vector<models::Listing>{});

  res.headers().set("Content-Type", "text/csv");
  res.headers().set("Content-Disposition", "attachment; filename=listings_export.csv");
  res.stream(200, [listings](http::BodyWriter& body) {
    csv::Writer out([&body](std::string_view piece) { return body.write(piece); });
    out.write_record(kHeader);
    for (const models::Listing& l : *listings) {
      if (out.failed()) break;  // the client went away
      write_listing(out, l);
    }
  });
}

}  // namespace nd::handlers
