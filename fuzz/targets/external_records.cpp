// Replies of the analysis services: each reader gets the same body.

#include "fuzz_input.hpp"
#include "services/external_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = nd::fuzz::text(data, size);
  nd::services::parseScraperResponse(body);
  nd::services::parseRecommendationResponse(body);
  nd::services::parseTrainingResponse(body);
  nd::services::parseThermodynamicResponse(body);
  return 0;
}
