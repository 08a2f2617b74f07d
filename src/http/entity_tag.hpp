#pragma once
// Entity tags (ETag) and If-None-Match, with the weak comparison that
// conditional GETs use: W/"x" and "x" match each other.

#include <string>
#include <string_view>

namespace nd::http {

// "\"<hash>\"": a strong tag of exactly these bytes.
std::string strong_tag_of(std::string_view bytes);
// "W/\"<version>-<hash>\"": a weak tag of a reply built from the data at
// `version` for the request described by `form` (method, target, coding).
std::string weak_tag(std::string_view version, std::string_view form);

// True when the If-None-Match text names `tag` (weak comparison) or is
// "*"; false for an empty or malformed header.
bool none_match_names(std::string_view if_none_match, std::string_view tag);

}  // namespace nd::http
