// OAuth signing inputs: form-encoded token replies, URLs whose query joins
// the signature. Percent-encoding decodes back to the text it encoded.

#include "fuzz_input.hpp"
#include "scraper/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth = nd::scraper::oauth;
  auto input = nd::fuzz::text(data, size);
  std::string encoded = oauth::percent_encode(input);
  ND_FUZZ_EXPECT(oauth::percent_decode(encoded, false) == input, encoded);
  oauth::parse_form(input);
  oauth::signature_base_string("POST", input, {{"oauth_token", "t"}});
  return 0;
}
