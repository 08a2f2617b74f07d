// Numbers typed by users: ids and years, prices, page numbers. Where the
// strict integer reader accepts a text, the page reader reads the same.

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "handlers/number_input.hpp"
#include "handlers/search_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  auto integer = nd::handlers::parse_integer(input);
  auto page = nd::handlers::parse_page_number(input);
  if (integer) ND_FUZZ_EXPECT(*integer == page, input);
  nd::handlers::parse_real(input);
  nd::handlers::parse_ids({std::string(input), std::string(input) + "0"});
  return 0;
}
