#pragma once
// Numbers typed by users into paths, queries and forms.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nd::handlers {

// A decimal integer: optional sign, then digits only (leading zeros
// allowed), within the signed 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text);

// A real in decimal notation: optional sign, digits with an optional
// fraction and exponent; also "inf", "infinity" (signed) and "nan" in any
// letter case. A magnitude beyond the 64-bit range is refused; one too small
// to represent reads as zero.
std::optional<double> parse_real(std::string_view text);

// The values that parse as integers, in order, duplicates kept; the others
// are skipped.
std::vector<std::int64_t> parse_ids(const std::vector<std::string>& values);

}  // namespace nd::handlers
