#pragma once
// Outside text (a path, a User-Agent, a seller name, a search term, a bound
// SQL value) made safe to print in a log line: it must not be able to end
// the line early, and so forge the lines that follow, nor send terminal
// control sequences to whoever reads the log.

#include <string>
#include <string_view>

namespace nd::log {

// Control characters (line feed, escape, BEL, backspace...) and DEL are
// written as \xHH. Everything else, UTF-8 included, is kept.
std::string escape_controls(std::string_view text);

// escape_controls for a field inside double quotes: '"' and '\' also get a
// backslash before them, so the field cannot be closed early.
std::string escape_field(std::string_view text);

}  // namespace nd::log
