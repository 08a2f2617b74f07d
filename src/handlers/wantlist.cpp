// POST /add-to-wantlist/, POST /remove-from-wantlist/ and GET /wantlist/:
// the collector's wanted records. The record ID is a form field, kept as
// sent; it names a stored record by its id (the listing's record_id, which
// the front-end sends) or else by its release number (discogs_id).

#include <string>

#include "core/unicode.hpp"
#include "database/database.hpp"
#include "handlers/handler.hpp"
#include "handlers/json_reply.hpp"
#include "json/writer.hpp"
#include "models/json.hpp"
#include "models/wantlist_queries.hpp"

namespace nd::handlers {
namespace {

constexpr std::string_view kNoRecordId = "No record ID provided";

// The form value as stored: bytes that are not UTF-8, and NUL, which a
// text column cannot hold, become U+FFFD each.
std::string stored_value(std::string_view sent) {
  std::string out;
  out.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size();) {
    auto d = unicode::decode_utf8(sent.substr(i));
    unicode::append_utf8(out, d.code_point == 0 ? unicode::kReplacement : d.code_point);
    i += d.width;
  }
  return out;
}

void write_entry(json::Writer& w, const models::WantlistEntry& e) {
  w.begin_object();
  w.member("id", e.ID);
  w.member("record_id", e.Value);
  w.key("record");
  if (e.Record) {
    models::write_json(w, *e.Record);
  } else {
    w.null();
  }
  w.member("added_at", rfc3339(e.AddedAt));
  w.end_object();
}

// A failed statement: an empty 500, the reason in the request log.
void reply_failure(http::Response& res, const Error& error) {
  res.record_error("wantlist: " + error.message());
  res.empty(500);
}

}  // namespace

void Handler::AddToWantlist(const http::Request& req, http::Response& res) const {
  // Only the form body counts, never the query string.
  const std::string sent = req.form("record_id");
  if (sent.empty()) return reply_error(res, 400, kNoRecordId);

  // Wanted twice is wanted once: the same reply either way.
  if (auto added = models::add_to_wantlist(*db, stored_value(sent)); !added) return reply_failure(res, added.error());
  reply_message(res, 200, "Added to wantlist!");
}

void Handler::RemoveFromWantlist(const http::Request& req, http::Response& res) const {
  const std::string sent = req.form("record_id");
  if (sent.empty()) return reply_error(res, 400, kNoRecordId);

  auto removed = models::remove_from_wantlist(*db, stored_value(sent));
  if (!removed) return reply_failure(res, removed.error());
  if (!*removed) return reply_error(res, 404, "Not in the wantlist");
  reply_message(res, 200, "Removed from wantlist!");
}

void Handler::GetWantlist(const http::Request&, http::Response& res) const {
  // From the primary: an entry just added is listed.
  auto entries = models::wantlist_entries(*db);
  if (!entries) return reply_failure(res, entries.error());
  json::Writer w;
  w.begin_array();
  for (const auto& e : *entries) write_entry(w, e);
  w.end_array();
  reply_json(res, 200, w);
}

}  // namespace nd::handlers
