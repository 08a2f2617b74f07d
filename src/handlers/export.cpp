// GET /export-listings: the newest listings with their record and seller as
// a CSV download, streamed while it is written.

#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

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

// Two decimals, written into `buf` (to_chars with a precision rounds as
// printf's %.2f does, without the formatter's parsing); the column types
// allow NaN, which is written "NaN" (as are "+Inf" and "-Inf"), not in the
// lower case the formatter would use.
std::string_view two_decimals(double v, std::span<char, 400> buf) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 2).ptr;
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

template <class Integer>
std::string_view integer_text(Integer v, std::span<char, 24> buf) {
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr;
  return {buf.data(), static_cast<std::size_t>(end - buf.data())};
}

// The numbers are written into stack buffers: 5000 rows of short-lived
// strings were a visible share of an export.
void write_listing(csv::Writer& out, const models::Listing& l) {
  char id_buf[24], year_buf[24], price_buf[400], score_buf[400];  // 400: the widest double with two decimals fits
  const std::string_view id = integer_text(l.ID, id_buf);
  const std::string_view year = l.Record.Year ? integer_text(*l.Record.Year, year_buf) : std::string_view();
  out.write_record({id, l.Record.Artist, l.Record.Title, l.Record.Label, l.Record.Format, year, l.Seller.Name,
                    two_decimals(l.RecordPrice, price_buf), l.MediaCondition, two_decimals(l.Score, score_buf),
                    flag(l.Kept), flag(l.Evaluated)});
}

}  // namespace

void Handler::ExportListingsCsv(const http::Request&, http::Response& res) const {
  auto found = models::newest_listings(read_only_session(), kExportedListings);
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
