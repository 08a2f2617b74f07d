#pragma once
// Seeding the environment from a .env file before the settings are read.
//
// Accepted syntax, one setting per line:
//   NAME=value               value trimmed of surrounding blanks
//   export NAME=value        the shell's export prefix is allowed
//   NAME="a \"b\"\n"         double quotes: \" \\ \n \r \t escapes, kept verbatim otherwise
//   NAME='literal'           single quotes: taken as written
//   NAME=value # note        a '#' after a blank starts a comment (unquoted values only)
//   # comment                whole-line comments and blank lines are skipped
// Names are letters, digits, '_' and '.', not starting with a digit. Values
// are one line (CRLF endings accepted); "${VAR}" is not expanded. When a
// name repeats, its last line wins. Any other line makes the whole file
// malformed, and then nothing from it is applied.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace nd::config {

using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The settings of a .env text, in file order.
Result<EnvEntries> parse_dot_env(std::string_view text);

// Reads the file and sets each variable that is not already present in the
// environment (a variable set to the empty text counts as present).
Status load_dot_env(const std::string& path);

// Loads "../.env" relative to the working directory; on any failure logs
// the one warning line and carries on with the process environment.
void seed_environment();

}  // namespace nd::config
