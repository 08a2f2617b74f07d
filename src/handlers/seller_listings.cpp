// POST /by-seller/search/ and GET /records/seller/:seller/: everything one
// seller offers, selected by the seller's exact name (letter case and
// spaces count), unordered and unpaged.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "database/database.hpp"
#include "handlers/data_version_tag.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "models/listing_queries.hpp"
#include "models/record_queries.hpp"

namespace nd::handlers {
namespace {

constexpr std::string_view kInvalidRequest = "Invalid request format";
constexpr std::string_view kSellerRequired = "Seller name is required";

// The seller's name from the body {"seller": "<name>"}: the first JSON value
// of the body counts, the key in any letter case (the last one wins); null,
// a missing key or a null name give the empty name. None when the body is
// not such a value.
std::optional<std::string> seller_from_body(std::string_view body) {
  auto value = json::parse_first(body);
  if (!value) return std::nullopt;
  if (value->is_null()) return std::string();
  if (!value->is_object()) return std::nullopt;
  const boost::json::value* name = json::find_field(value->as_object(), "seller");
  if (!name || name->is_null()) return std::string();
  if (!name->is_string()) return std::nullopt;
  return std::string(name->as_string());
}

// The list as JSON; a failed query is shown as null, never as an error.
template <class T>
void reply_rows(http::Response& res, const Result<std::vector<T>>& rows, const std::optional<models::DataVersion>& version) {
  json::Writer w;
  if (rows) {
    models::write_json(w, *rows);
    tag_reply(res, version);
  } else {
    w.null();
  }
  reply_json(res, 200, w);
}

}  // namespace

void Handler::SearchSellerListings(const http::Request& req, http::Response& res) const {
  auto seller = seller_from_body(req.body());
  if (!seller) return reply_error(res, 400, kInvalidRequest);
  if (seller->empty()) return reply_error(res, 400, kSellerRequired);

  // A POST: no tag (conditional requests are GETs).
  reply_rows(res, models::listings_of_seller(read_only_session(), *seller), std::nullopt);
}

void Handler::GetRecordsBySeller(const http::Request& req, http::Response& res) const {
  const std::string seller = req.param("seller");
  if (seller.empty()) return reply_error(res, 400, kSellerRequired);

  // One record row per listing: a record listed twice comes twice.
  const auto version = data_version_before_reads(*this);
  reply_rows(res, models::records_of_seller(read_only_session(), seller), version);
}

}  // namespace nd::handlers
