// GET /export-listings: the newest listings with their record and seller as
// a CSV download, streamed while it is written.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include "core/csv_writer.hpp"
#include "database/database.hpp"
#include "database/rows.hpp"
#include "database/value.hpp"
#include "handlers/data_version_tag.hpp"
#include "handlers/handler.hpp"
#include "models/data_version_queries.hpp"
#include "models/listing_queries.hpp"

namespace nd::handlers {
namespace {

constexpr std::int64_t kExportedListings = 5000;
// Sent once this much CSV waits: about ten sends for a whole export instead
// of one per 4 KiB piece, with memory still bounded.
constexpr std::size_t kSendAtLeast = 64 * 1024;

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

// True for text two_decimals would give back unchanged: [-]digits.dd with
// no leading zero and at most 13 digits before the point (what a
// decimal(6,2) column shows). Such a decimal is within 1e-3 of the nearest
// double, far from the 0.005 where rounding to two decimals would change it.
bool has_two_decimals(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  if (point == std::string_view::npos || point == 0 || point > 13 || text.size() != point + 3) return false;
  if (text[0] == '0' && point > 1) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != point && !digit(text[i])) return false;
  }
  return true;
}

// A price or score: its own text when that is already in the written form,
// else through a double as a loaded record had it (NULL as 0).
std::string_view amount(std::string_view text, std::span<char, 400> buf) {
  if (has_two_decimals(text)) return text;
  double v = 0;
  if (!text.empty()) (void)database::FieldCodec<double>::decode(database::Cell{false, text}, v);
  return two_decimals(v, buf);
}

// Straight from the row's text: a NULL cell (a record or seller row that is
// gone, a column left NULL) has empty text, as the empty or zero field of a
// loaded record had; the integers are the server's canonical text. The
// numbers are written into stack buffers.
void write_listing(csv::Writer& out, const database::Rows& rows, std::size_t r) {
  using enum models::ExportColumn;
  auto text = [&](models::ExportColumn column) { return rows.text(r, static_cast<std::size_t>(column)); };
  auto truth = [&](models::ExportColumn column) { return flag(text(column) == "t"); };
  char price_buf[400], score_buf[400];  // 400: the widest double with two decimals fits
  out.write_record({text(kListingId), text(kArtist), text(kTitle), text(kLabel), text(kFormat), text(kYear),
                    text(kSeller), amount(text(kPrice), price_buf), text(kMediaCondition),
                    amount(text(kScore), score_buf), truth(kKept), truth(kEvaluated)});
}

// The rows, behind a read of the data version where the database keeps one.
models::VersionedRows read_exported_listings(const models::SchemaFeatures& schema, database::Session& s) {
  if (schema.data_version) return models::batch_after_version(s, {models::exported_listings_statement(kExportedListings)});
  return {{models::exported_listings(s, kExportedListings)}, std::nullopt};
}

}  // namespace

void Handler::ExportListingsCsv(const http::Request&, http::Response& res) const {
  // A failed query still gives a file: the header line alone.
  auto fetched = read_exported_listings(schema, read_only_session());
  auto& found = fetched.rows[0];
  database::Rows rows = found ? std::move(*found) : database::Rows{};
  if (found) tag_reply(res, fetched.version);

  res.headers().set("Content-Type", "text/csv");
  res.headers().set("Content-Disposition", "attachment; filename=listings_export.csv");
  res.stream(
      200,
      [rows](http::BodyWriter& body) {
        csv::Writer out([&body](std::string_view piece) { return body.write(piece); });
        out.write_record(kHeader);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          if (out.failed()) break;  // the client went away
          write_listing(out, rows, r);
        }
      },
      kSendAtLeast);
}

}  // namespace nd::handlers
