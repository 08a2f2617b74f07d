#pragma once
// Client-supplied text (a path, a User-Agent) made safe to print inside a
// double-quoted field of a log line (core/log_field.hpp).

#include <string>
#include <string_view>

#include "core/log_field.hpp"

namespace nd::http {

// '"' and '\' get a backslash before them; control characters and DEL are
// written as \xHH. Everything else, UTF-8 included, is kept.
inline std::string escape_log_field(std::string_view text) { return log::escape_field(text); }

}  // namespace nd::http
