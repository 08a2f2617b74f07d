#pragma once
// The field values of a multipart/form-data body. Parts that carry a file
// name are uploads, not form values, and are left out.

#include <optional>
#include <string_view>

#include "http/values.hpp"

namespace nd::http {

// Nothing when the body is not a complete multipart message with that
// boundary.
std::optional<Values> parse_multipart_form(std::string_view body, std::string_view boundary);

}  // namespace nd::http
