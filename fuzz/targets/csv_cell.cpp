// A CSV cell as the export writes it reads back, by the common rules for
// comma-separated files, as exactly its text.

#include <optional>
#include <string>

#include "core/csv_writer.hpp"
#include "fuzz_input.hpp"

namespace {

// One cell of a record: bare up to the next comma or line end, or quoted
// with doubled quotes inside. Nothing when the text is not one whole cell.
std::optional<std::string> read_cell(std::string_view s) {
  if (!s.starts_with('"')) {
    if (s.find_first_of(",\"\r\n") != std::string_view::npos) return std::nullopt;
    return std::string(s);
  }
  std::string out;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '"') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      return i + 1 == s.size() ? std::optional(out) : std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  std::string cell;
  nd::csv::append_cell(cell, input);
  auto back = read_cell(cell);
  ND_FUZZ_EXPECT(back.has_value(), cell);
  ND_FUZZ_EXPECT(*back == input, cell);
  return 0;
}
