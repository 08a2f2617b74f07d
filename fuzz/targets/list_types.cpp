// The list columns (genres, styles, scoring selections) as read from a
// jsonb column: whatever reads as a list writes back as a column value that
// reads as the same list.

#include "fuzz_input.hpp"
#include "models/list_types.hpp"

namespace {

template <class Slice>
void round_trip(std::string_view input) {
  Slice list;
  if (!list.Scan(nd::database::ColumnValue(std::string(input)))) return;
  auto column = list.Value();
  if (!column) return;  // a list holding a NaN or an infinity cannot be stored
  Slice back;
  ND_FUZZ_EXPECT(back.Scan(nd::database::ColumnValue(*column)).has_value(), *column);
  ND_FUZZ_EXPECT((list.value_or(typename Slice::value_type{}) == back.value_or(typename Slice::value_type{})),
                 *column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  round_trip<nd::models::StringSlice>(input);
  round_trip<nd::models::FloatSlice>(input);
  return 0;
}
