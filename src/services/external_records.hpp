#pragma once
// The four JSON exchanges with the analysis services (the scraper service
// and the recommender service): what we send and what we read back.
//
// Requests are written compact, keys in the order below, an empty ID list
// as null. Replies are read leniently in the way the services expect: only
// the first JSON value of the body counts, keys match without regard to
// letter case, unknown keys are ignored and an absent or null key leaves
// the field empty. A value of the wrong type fails the whole reply.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace nd::services {

struct ScraperRequest {
  std::string SellerName;  // seller_name
};

struct RecommendationRequest {
  std::vector<std::int64_t> ListingIDs;  // listing_ids
};

struct TrainingRequest {
  std::vector<std::int64_t> ListingIDs;  // listing_ids: the listings the user evaluated
  std::vector<std::int64_t> KeeperIDs;   // keeper_ids: those the user chose to keep
};

struct ThermodynamicRequest {
  bool ForceRefresh = false;  // force_refresh
};

struct ScraperResponse {
  bool Success = false;
  std::string Message;
  std::string Error;
};

struct RecommendationPrediction {
  std::int64_t ID = 0;  // a listing id
  bool Prediction = false;
  double Probability = 0;
};

struct RecommendationResponse {
  std::vector<RecommendationPrediction> Predictions;
  std::string Error;
};

struct TrainingResponse {
  bool Success = false;
  double Accuracy = 0;
  std::string Message;
  std::string Error;
};

// The selection metrics as the service sent them, keys in byte order.
// Every number in it, nested ones included, is held as a double.
using Breakdown = std::map<std::string, boost::json::value, std::less<>>;

struct ThermodynamicResponse {
  std::int64_t ListingID = 0;  // the listing selected
  services::Breakdown Breakdown;
  bool Success = false;
  std::string Error;
};

// Compact JSON bodies of the requests.
Result<std::string> to_json(const ScraperRequest& request);
Result<std::string> to_json(const RecommendationRequest& request);
Result<std::string> to_json(const TrainingRequest& request);
Result<std::string> to_json(const ThermodynamicRequest& request);

// Reads a reply body into its record.
Result<ScraperResponse> parse_scraper_response(std::string_view body);
Result<RecommendationResponse> parse_recommendation_response(std::string_view body);
Result<TrainingResponse> parse_training_response(std::string_view body);
Result<ThermodynamicResponse> parse_thermodynamic_response(std::string_view body);

}  // namespace nd::services
