#pragma once
// The client of the two analysis services: the scraper service (/scrape)
// and the recommender service (/predict, /train, /thermodynamic). Each call
// is one JSON POST and its decoded reply, whatever the reply's status: a
// service that answers an error status with a JSON body is read like any
// other reply (typically success false and an error text). One instance,
// built at start-up, serves every request at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "httpclient/http_client.hpp"
#include "metrics/outside_calls.hpp"
#include "services/external_records.hpp"

namespace nd::services {

// Limit for one whole exchange: connect, send, wait for and read the reply.
inline constexpr std::chrono::milliseconds kExchangeTimeout = std::chrono::seconds(30);

class ExternalService {
 public:
  ExternalService(std::shared_ptr<const config::Config> config, std::chrono::milliseconds timeout);

  // Asks the scraper service to crawl the seller.
  Result<ScraperResponse> TriggerScraper(std::string_view seller_name) const;
  // Keeper predictions for the listings.
  Result<RecommendationResponse> GetRecommendations(const std::vector<std::int64_t>& listing_ids) const;
  // Trains the model on the user's choices.
  Result<TrainingResponse> TrainModel(const std::vector<std::int64_t>& listing_ids,
                                      const std::vector<std::int64_t>& keeper_ids) const;
  // Chooses the record of the day.
  Result<ThermodynamicResponse> GetThermodynamicSelection(bool force_refresh) const;

 private:
  // Posts the body to the URL and returns the reply body. call_context
  // names the service in the error when no reply arrived.
  Result<std::string> post(metrics::OutsideService service, const std::string& url, const Result<std::string>& body, std::string_view call_context) const;

  // The base URLs are read from here on every call.
  std::shared_ptr<const config::Config> config_;
  httpclient::Client http_client_;
};

// The client for the process; timeout is only shortened by tests.
std::shared_ptr<ExternalService> NewExternalService(std::shared_ptr<const config::Config> cfg,
                                                    std::chrono::milliseconds timeout = kExchangeTimeout);

}  // namespace nd::services
