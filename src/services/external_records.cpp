#include "services/external_records.hpp"

#include <cmath>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nd::services {
namespace {

namespace bj = boost::json;

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindOf(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "a number";
    case bj::kind::string: return "a string";
    case bj::kind::array: return "an array";
    case bj::kind::object: return "an object";
  }
  return "a value";
}

std::unexpected<Error> wrongType(std::string_view field, std::string_view want, const bj::value& got) {
  return failf("{}: expected {}, got {}", field, want, kindOf(got));
}

Result<std::string> finish(const json::Writer& w) {
  if (w.error()) return fail(*w.error());
  return w.str();
}

void writeIds(json::Writer& w, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) {
    w.null();
    return;
  }
  w.begin_array();
  for (std::int64_t id : ids) w.integer(id);
  w.end_array();
}

// --- reading -------------------------------------------------------------

Status readBool(const bj::value& v, std::string_view field, bool& out) {
  if (!v.is_bool()) return wrongType(field, "a boolean", v);
  out = v.get_bool();
  return ok();
}

Status readString(const bj::value& v, std::string_view field, std::string& out) {
  if (!v.is_string()) return wrongType(field, "a string", v);
  out = std::string(v.get_string());
  return ok();
}

// A whole number written without fraction or exponent, in the signed
// 64-bit range; 12.0 is not one.
Status readInteger(const bj::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return ok();
  }
  if (v.is_uint64()) return failf("{}: {} is outside the 64-bit integer range", field, v.get_uint64());
  if (v.is_double()) return failf("{}: expected an integer, got a number with a fraction or exponent", field);
  return wrongType(field, "an integer", v);
}

Status readNumber(const bj::value& v, std::string_view field, double& out) {
  if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    out = static_cast<double>(v.get_uint64());
  } else if (v.is_double()) {
    if (!std::isfinite(v.get_double())) return failf("{}: number outside the range of a double", field);
    out = v.get_double();
  } else {
    return wrongType(field, "a number", v);
  }
  return ok();
}

// Calls read(key, value) for each member of an object, in order, skipping
// null members (they leave their field as it is). A null object reads as
// an empty one.
template <class Read>
Status readMembers(const bj::value& v, std::string_view what, Read&& read) {
  if (v.is_null()) return ok();
  if (!v.is_object()) return wrongType(what, "an object", v);
  for (const auto& member : v.get_object()) {
    if (member.value().is_null()) continue;
    if (auto st = read(std::string_view(member.key()), member.value()); !st) return st;
  }
  return ok();
}

// A breakdown value with every number turned into a double.
Result<bj::value> numbersAsDoubles(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: return bj::value(static_cast<double>(v.get_int64()));
    case bj::kind::uint64: return bj::value(static_cast<double>(v.get_uint64()));
    case bj::kind::double_:
      if (!std::isfinite(v.get_double())) return fail("breakdown: number outside the range of a double");
      return v;
    case bj::kind::array: {
      bj::array out;
      for (const bj::value& item : v.get_array()) {
        auto converted = numbersAsDoubles(item);
        if (!converted) return converted;
        out.push_back(std::move(*converted));
      }
      return bj::value(std::move(out));
    }
    case bj::kind::object: {
      bj::object out;
      for (const auto& member : v.get_object()) {
        auto converted = numbersAsDoubles(member.value());
        if (!converted) return converted;
        out[member.key()] = std::move(*converted);
      }
      return bj::value(std::move(out));
    }
    default: return v;
  }
}

Status readPrediction(const bj::value& v, RecommendationPrediction& p) {
  return readMembers(v, "predictions", [&](std::string_view key, const bj::value& value) -> Status {
    if (sameKey(key, "id")) return readInteger(value, "predictions.id", p.ID);
    if (sameKey(key, "prediction")) return readBool(value, "predictions.prediction", p.Prediction);
    if (sameKey(key, "probability")) return readNumber(value, "predictions.probability", p.Probability);
    return ok();
  });
}

Status readPredictions(const bj::value& v, std::vector<RecommendationPrediction>& out) {
  if (!v.is_array()) return wrongType("predictions", "an array", v);
  out.assign(v.get_array().size(), RecommendationPrediction{});
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto st = readPrediction(v.get_array()[i], out[i]); !st) return st;
  }
  return ok();
}

Status readBreakdown(const bj::value& v, Breakdown& out) {
  if (!v.is_object()) return wrongType("breakdown", "an object", v);
  out.clear();
  for (const auto& member : v.get_object()) {
    auto converted = numbersAsDoubles(member.value());
    if (!converted) return std::unexpected(converted.error());
    out.insert_or_assign(std::string(member.key()), std::move(*converted));
  }
  return ok();
}

// Parses the first JSON value of the body and reads it into a fresh record.
template <class Reply, class Read>
Result<Reply> parseReply(std::string_view body, Read&& read) {
  auto value = json::parse_first(body);
  if (!value) return std::unexpected(value.error());
  Reply reply;
  Status st = readMembers(*value, "reply", [&](std::string_view key, const bj::value& v) { return read(reply, key, v); });
  if (!st) return std::unexpected(st.error());
  return reply;
}

}  // namespace

Result<std::string> toJson(const ScraperRequest& request) {
  json::Writer w;
  w.begin_object().member("seller_name", request.SellerName).end_object();
  return finish(w);
}

Result<std::string> toJson(const RecommendationRequest& request) {
  json::Writer w;
  w.begin_object().key("listing_ids");
  writeIds(w, request.ListingIDs);
  w.end_object();
  return finish(w);
}

Result<std::string> toJson(const TrainingRequest& request) {
  json::Writer w;
  w.begin_object().key("listing_ids");
  writeIds(w, request.ListingIDs);
  w.key("keeper_ids");
  writeIds(w, request.KeeperIDs);
  w.end_object();
  return finish(w);
}

Result<std::string> toJson(const ThermodynamicRequest& request) {
  json::Writer w;
  w.begin_object().member("force_refresh", request.ForceRefresh).end_object();
  return finish(w);
}

Result<ScraperResponse> parseScraperResponse(std::string_view body) {
  return parseReply<ScraperResponse>(body, [](ScraperResponse& r, std::string_view key, const bj::value& v) -> Status {
    if (sameKey(key, "success")) return readBool(v, "success", r.Success);
    if (sameKey(key, "message")) return readString(v, "message", r.Message);
    if (sameKey(key, "error")) return readString(v, "error", r.Error);
    return ok();
  });
}

Result<RecommendationResponse> parseRecommendationResponse(std::string_view body) {
  return parseReply<RecommendationResponse>(
      body, [](RecommendationResponse& r, std::string_view key, const bj::value& v) -> Status {
        if (sameKey(key, "predictions")) return readPredictions(v, r.Predictions);
        if (sameKey(key, "error")) return readString(v, "error", r.Error);
        return ok();
      });
}

Result<TrainingResponse> parseTrainingResponse(std::string_view body) {
  return parseReply<TrainingResponse>(body, [](TrainingResponse& r, std::string_view key, const bj::value& v) -> Status {
    if (sameKey(key, "success")) return readBool(v, "success", r.Success);
    if (sameKey(key, "accuracy")) return readNumber(v, "accuracy", r.Accuracy);
    if (sameKey(key, "message")) return readString(v, "message", r.Message);
    if (sameKey(key, "error")) return readString(v, "error", r.Error);
    return ok();
  });
}

Result<ThermodynamicResponse> parseThermodynamicResponse(std::string_view body) {
  return parseReply<ThermodynamicResponse>(
      body, [](ThermodynamicResponse& r, std::string_view key, const bj::value& v) -> Status {
        if (sameKey(key, "listing_id")) return readInteger(v, "listing_id", r.ListingID);
        if (sameKey(key, "breakdown")) return readBreakdown(v, r.Breakdown);
        if (sameKey(key, "success")) return readBool(v, "success", r.Success);
        if (sameKey(key, "error")) return readString(v, "error", r.Error);
        return ok();
      });
}

}  // namespace nd::services
