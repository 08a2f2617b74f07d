// JSON from outside: the whole-text and first-value readers, and the
// lookup request bodies go through (the seller search reads
// {"seller": "<name>"} this way, the key in any letter case).

#include "fuzz_input.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  nd::json::parse(input);
  auto first = nd::json::parse_first(input);
  if (first && first->is_object()) {
    if (const auto* seller = nd::json::find_field(first->get_object(), "seller")) nd::json::kind_name(*seller);
  }
  return 0;
}
