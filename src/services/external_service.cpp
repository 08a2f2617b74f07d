/*
 * Carries out the calls to the analysis services. Each public method builds its request with
 * to_json, passes it to post together with the URL and an error text, and decodes the body that
 * comes back. An error therefore tells its stage: the request could not be written, no reply
 * arrived, or the reply could not be read. The methods are const and keep no state between calls;
 * they share the configuration and the HTTP client.
 */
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

// The reply limit is read through config_, since cfg has been moved from by then. This relies on
// config_ being declared before http_client_ in the class, and on cfg not being null.
ExternalService::ExternalService(std::shared_ptr<const config::Config> cfg, std::chrono::milliseconds timeout)
    : config_(std::move(cfg)), http_client_(timeout, config_->Backend.HttpMaxReplyBytes) {}

std::shared_ptr<ExternalService> NewExternalService(std::shared_ptr<const config::Config> cfg,
                                                    std::chrono::milliseconds timeout) {
  return std::make_shared<ExternalService>(std::move(cfg), timeout);
}

Result<std::string> ExternalService::post(metrics::OutsideService service, const std::string& url,
                                          const Result<std::string>& body, std::string_view call_context) const {
  // Taking the body as a Result lets callers pass to_json's outcome straight in. A body that could
  // not be written is neither sent nor counted.
  if (!body) return wrap("failed to marshal request", body.error());
  httpclient::Request request;
  request.method = "POST";
  // The base URL is taken as configured: no slash is added or removed.
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = *body;
  auto response = http_client_.send(request);
  // Counted before the error return so that calls without a reply are counted too, with 0 in place
  // of a status.
  metrics::count_outside_call(service, metrics::call_outcome(response ? response->status : 0));
  if (!response) return wrap(call_context, std::move(response.error()));
  // The status is not examined: the body says what happened.
  return std::move(response->body);
}

Result<ScraperResponse> ExternalService::TriggerScraper(std::string_view seller_name) const {
  auto body = post(metrics::OutsideService::scraper_service,
                   config_->External.ScraperServiceURL + "/scrape", to_json(ScraperRequest{std::string(seller_name)}),
                   "failed to call scraper service");
  // Passed on unchanged, because post has already put the context in front of the cause.
  if (!body) return std::unexpected(body.error());
  return decoded(parse_scraper_response(*body));
}

// An empty listing_ids is still sent, as null, so a caller that wants no call for an empty list
// must check first.
Result<RecommendationResponse> ExternalService::GetRecommendations(const std::vector<std::int64_t>& listing_ids) const {
  auto body = post(metrics::OutsideService::recommender,
                   config_->External.RecommenderServiceURL + "/predict", to_json(RecommendationRequest{listing_ids}),
                   "failed to call recommendation service");
  if (!body) return std::unexpected(body.error());
  return decoded(parse_recommendation_response(*body));
}

Result<TrainingResponse> ExternalService::TrainModel(const std::vector<std::int64_t>& listing_ids,
                                                     const std::vector<std::int64_t>& keeper_ids) const {
  auto body = post(metrics::OutsideService::recommender,
                   config_->External.RecommenderServiceURL + "/train", to_json(TrainingRequest{listing_ids, keeper_ids}),
                   "failed to call recommendation service");
  if (!body) return std::unexpected(body.error());
  return decoded(parse_training_response(*body));
}

// Uses the recommender's base URL and counter; only the error text speaks of a thermodynamic
// service.
Result<ThermodynamicResponse> ExternalService::GetThermodynamicSelection(bool force_refresh) const {
  auto body = post(metrics::OutsideService::recommender,
                   config_->External.RecommenderServiceURL + "/thermodynamic",
                   to_json(ThermodynamicRequest{force_refresh}), "failed to call thermodynamic service");
  if (!body) return std::unexpected(body.error());
  return decoded(parse_thermodynamic_response(*body));
}

}  // namespace nd::services
