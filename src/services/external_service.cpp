#include "services/external_service.hpp"

#include <utility>

namespace nd::services {
namespace {

// The reply record, or "failed to decode response: <cause>".
template <class Reply>
Result<Reply> decoded(Result<Reply> reply) {
  if (!reply) return wrap("failed to decode response", std::move(reply.error()));
  return reply;
}

}  // namespace

ExternalService::ExternalService(std::shared_ptr<const config::Config> cfg, std::chrono::milliseconds timeout)
    : config(std::move(cfg)), httpClient(timeout) {}

std::shared_ptr<ExternalService> NewExternalService(std::shared_ptr<const config::Config> cfg,
                                                    std::chrono::milliseconds timeout) {
  return std::make_shared<ExternalService>(std::move(cfg), timeout);
}

Result<std::string> ExternalService::post(const std::string& url, const Result<std::string>& body,
                                          std::string_view callContext) const {
  if (!body) return wrap("failed to marshal request", body.error());
  httpclient::Request request;
  request.method = "POST";
  // The base URL is taken as configured: no slash is added or removed.
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = *body;
  auto response = httpClient.send(request);
  if (!response) return wrap(callContext, std::move(response.error()));
  // The status is not examined: the body says what happened.
  return std::move(response->body);
}

Result<ScraperResponse> ExternalService::TriggerScraper(std::string_view sellerName) const {
  auto body = post(config->External.ScraperServiceURL + "/scrape", toJson(ScraperRequest{std::string(sellerName)}),
                   "failed to call scraper service");
  if (!body) return std::unexpected(body.error());
  return decoded(parseScraperResponse(*body));
}

Result<RecommendationResponse> ExternalService::GetRecommendations(const std::vector<std::int64_t>& listingIDs) const {
  auto body = post(config->External.RecommenderServiceURL + "/predict", toJson(RecommendationRequest{listingIDs}),
                   "failed to call recommendation service");
  if (!body) return std::unexpected(body.error());
  return decoded(parseRecommendationResponse(*body));
}

Result<TrainingResponse> ExternalService::TrainModel(const std::vector<std::int64_t>& listingIDs,
                                                     const std::vector<std::int64_t>& keeperIDs) const {
  auto body = post(config->External.RecommenderServiceURL + "/train", toJson(TrainingRequest{listingIDs, keeperIDs}),
                   "failed to call recommendation service");
  if (!body) return std::unexpected(body.error());
  return decoded(parseTrainingResponse(*body));
}

Result<ThermodynamicResponse> ExternalService::GetThermodynamicSelection(bool forceRefresh) const {
  auto body = post(config->External.RecommenderServiceURL + "/thermodynamic",
                   toJson(ThermodynamicRequest{forceRefresh}), "failed to call thermodynamic service");
  if (!body) return std::unexpected(body.error());
  return decoded(parseThermodynamicResponse(*body));
}

}  // namespace nd::services
