#pragma once

namespace nd::scraper {

// Sent with every marketplace request.
inline constexpr const char* kUserAgent = "needledrop/1.0";

}  // namespace nd::scraper
