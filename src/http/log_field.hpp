#pragma once
// Client-supplied text (a path, a User-Agent) made safe to print inside a
// double-quoted field of a log line: a client must not be able to end the
// field or the line early and so forge what follows.

#include <string>
#include <string_view>

namespace nd::http {

// '"' and '\' get a backslash before them; control characters and DEL are
// written as \xHH. Everything else, UTF-8 included, is kept.
std::string escape_log_field(std::string_view text);

}  // namespace nd::http
