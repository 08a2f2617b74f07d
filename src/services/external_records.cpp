/*
 * Writes request records as JSON text and reads reply bodies back into records. The to_json
 * overloads drive a writer and let finish turn its state into a result. The parse functions share
 * parse_reply, which walks the members of the top-level value and offers each to a small callback
 * that picks the keys it knows. Failures collect in the decoder and are tested once after the
 * walk, so a record leaves here only if the whole reply could be read.
 */
#include "services/external_records.hpp"

#include <cmath>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nd::services {
namespace {

namespace bj = boost::json;

using ascii::iequals;

// Looks at the writer's error once after the last write, so the to_json functions can chain their
// calls without testing each step.
Result<std::string> finish(const json::Writer& w) {
  if (w.error()) return fail(*w.error());
  return w.str();
}

// Writes only the value, so the caller must have written the key before. IDs 7 and 9 give [7,9].
void write_ids(json::Writer& w, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (std::int64_t id : ids) w.integer(id);
  w.end_array();
}

// --- reading -------------------------------------------------------------

// Turns every number inside v into a double, in place, walking with an
// explicit stack so that nesting never deepens our own call stack. Returns
// a number too large for a double, or null when there is none.
const bj::value* numbers_as_doubles(bj::value& v) {
  // The pending pointers stay valid because only numbers are overwritten and no array or object is
  // resized during the walk. Items are taken from the back, so of two oversized numbers in one
  // array the later one is returned.
  std::vector<bj::value*> pending{&v};
  while (!pending.empty()) {
    bj::value& item = *pending.back();
    pending.pop_back();
    switch (item.kind()) {
      // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
      case bj::kind::int64: item = static_cast<double>(item.get_int64()); break;
      case bj::kind::uint64: item = static_cast<double>(item.get_uint64()); break;
      case bj::kind::double_:
        // Only this case needs the test, since any 64-bit integer fits the range of a double. The
        // returned pointer leads into v and lives no longer than v does.
        if (!std::isfinite(item.get_double())) return &item;
        break;
      case bj::kind::array:
        for (bj::value& element : item.get_array()) pending.push_back(&element);
        break;
      case bj::kind::object:
        for (auto& member : item.get_object()) pending.push_back(&member.value());
        break;
      default: break;
    }
  }
  return nullptr;
}

// Failures name the field as "predictions.id", whatever the element.
void read_prediction(json::Decoder& d, const bj::value* v, RecommendationPrediction& p) {
  // Members are visited in order, so if an object holds both "id" and "ID" with numbers, the later
  // one wins.
  d.each_member(v, "predictions", [&](std::string_view key, const bj::value& value) {
    if (iequals(key, "id")) d.integer(&value, p.ID, "predictions.id");
    if (iequals(key, "prediction")) d.boolean(&value, p.Prediction, "predictions.prediction");
    if (iequals(key, "probability")) d.finite_number(&value, p.Probability, "predictions.probability");
  });
}

void read_predictions(json::Decoder& d, const bj::value& v, std::vector<RecommendationPrediction>& out) {
  d.list(&v, out, "predictions",
         [&](const bj::value* e, RecommendationPrediction& p, const std::string&) { read_prediction(d, e, p); });
}

void read_breakdown(json::Decoder& d, const bj::value& v, Breakdown& out) {
  d.object(&v, "breakdown", [&](const bj::object& members) {
    // A second matching key, such as "Breakdown" after "breakdown", replaces the first set of
    // metrics instead of merging with it.
    out.clear();
    for (const auto& member : members) {
      // Copied because the conversion works in place and the parsed reply is const.
      bj::value converted = member.value();
      if (const bj::value* bad = numbers_as_doubles(converted)) {
        // The call is made only to record the error in the decoder, so its output is thrown away.
        // Members stored before this point remain in out, but parse_reply then returns the error
        // and drops the record.
        double unused = 0;
        return d.finite_number(bad, unused, "breakdown");  // fails: bad is not finite
      }
      out.insert_or_assign(std::string(member.key()), std::move(converted));
    }
  });
}

// Parses the first JSON value of the body and reads its members, in order,
// into a fresh record.
template <class Reply, class Read>
Result<Reply> parse_reply(std::string_view body, Read&& read) {
  // A body that is not JSON ends here with the parser's error, before any field is read.
  auto value = json::parse_first(body);
  if (!value) return std::unexpected(value.error());
  Reply reply;
  json::Decoder d(json::Decoder::Wording::field_first);
  d.each_member(&*value, "reply", [&](std::string_view key, const bj::value& v) { read(d, reply, key, v); });
  // The read callbacks return nothing, so this test is what keeps a partly filled record from
  // reaching the caller.
  if (auto st = d.status(); !st) return std::unexpected(st.error());
  return reply;
}

}  // namespace

Result<std::string> to_json(const ScraperRequest& request) {
  json::Writer w;
  w.begin_object().member("seller_name", request.SellerName).end_object();
  return finish(w);
}

Result<std::string> to_json(const RecommendationRequest& request) {
  json::Writer w;
  w.begin_object().key("listing_ids");
  write_ids(w, request.ListingIDs);
  w.end_object();
  return finish(w);
}

// The listings 4 and 5 with none of them kept give {"listing_ids":[4,5],"keeper_ids":null}.
Result<std::string> to_json(const TrainingRequest& request) {
  json::Writer w;
  w.begin_object().key("listing_ids");
  write_ids(w, request.ListingIDs);
  w.key("keeper_ids");
  write_ids(w, request.KeeperIDs);
  w.end_object();
  return finish(w);
}

Result<std::string> to_json(const ThermodynamicRequest& request) {
  json::Writer w;
  w.begin_object().member("force_refresh", request.ForceRefresh).end_object();
  return finish(w);
}

// A body of {"Success":true,"extra":1} sets Success and leaves Message and Error empty.
Result<ScraperResponse> parse_scraper_response(std::string_view body) {
  return parse_reply<ScraperResponse>(
      body, [](json::Decoder& d, ScraperResponse& r, std::string_view key, const bj::value& v) {
        if (iequals(key, "success")) d.boolean(&v, r.Success, "success");
        if (iequals(key, "message")) d.text(&v, r.Message, "message");
        if (iequals(key, "error")) d.text(&v, r.Error, "error");
      });
}

// A null or absent predictions key and an empty list all give empty Predictions, so the caller
// cannot tell them apart.
Result<RecommendationResponse> parse_recommendation_response(std::string_view body) {
  return parse_reply<RecommendationResponse>(
      body, [](json::Decoder& d, RecommendationResponse& r, std::string_view key, const bj::value& v) {
        if (iequals(key, "predictions")) read_predictions(d, v, r.Predictions);
        if (iequals(key, "error")) d.text(&v, r.Error, "error");
      });
}

Result<TrainingResponse> parse_training_response(std::string_view body) {
  return parse_reply<TrainingResponse>(
      body, [](json::Decoder& d, TrainingResponse& r, std::string_view key, const bj::value& v) {
        if (iequals(key, "success")) d.boolean(&v, r.Success, "success");
        // Uses finite_number, as probability does, so a value too large for a double fails the
        // reply instead of being stored as infinity.
        if (iequals(key, "accuracy")) d.finite_number(&v, r.Accuracy, "accuracy");
        if (iequals(key, "message")) d.text(&v, r.Message, "message");
        if (iequals(key, "error")) d.text(&v, r.Error, "error");
      });
}

Result<ThermodynamicResponse> parse_thermodynamic_response(std::string_view body) {
  return parse_reply<ThermodynamicResponse>(
      body, [](json::Decoder& d, ThermodynamicResponse& r, std::string_view key, const bj::value& v) {
        // Read as an integer and so kept exact, unlike the numbers inside breakdown, where 12 is
        // held as 12.0.
        if (iequals(key, "listing_id")) d.integer(&v, r.ListingID, "listing_id");
        if (iequals(key, "breakdown")) read_breakdown(d, v, r.Breakdown);
        if (iequals(key, "success")) d.boolean(&v, r.Success, "success");
        if (iequals(key, "error")) d.text(&v, r.Error, "error");
      });
}

}  // namespace nd::services
