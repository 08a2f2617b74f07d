// Replies of the analysis services: each reader gets the same body.

#include "fuzz_input.hpp"
#include "services/external_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = nd::fuzz::text(data, size);
  nd::services::parse_scraper_response(body);
  nd::services::parse_recommendation_response(body);
  nd::services::parse_training_response(body);
  nd::services::parse_thermodynamic_response(body);
  return 0;
}
