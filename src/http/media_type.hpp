#pragma once
// "type/subtype; name=value; name="quoted value"" as sent in Content-Type
// and (with a bare type) Content-Disposition.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nd::http {

struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // names lower case

  // The parameter's value, or the empty text.
  std::string param(std::string_view name) const;
  bool has_param(std::string_view name) const;
};

// Nothing when the text is not a well-formed media type.
std::optional<MediaType> parse_media_type(std::string_view text);

}  // namespace nd::http
