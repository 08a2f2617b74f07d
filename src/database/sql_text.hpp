#pragma once
// Text work on SQL: placeholder numbering for bound parameters and the
// display form of a statement for the statement log, quoted identifiers.
// Quoted literals, quoted identifiers, dollar-quoted bodies and comments are left alone.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/value.hpp"

namespace nd::database {

// Number of ? placeholders in the text ("??" is a literal question mark,
// for PostgreSQL's jsonb operators ?, ?| and ?&).
std::size_t count_placeholders(std::string_view sql);

// Replaces each ? with $next, $next+1, ... and "??" with "?"; afterwards
// `next` is one past the last number used.
std::string number_placeholders(std::string_view sql, std::size_t& next);

// Longest part of one value the statement log shows.
inline constexpr std::size_t kMaxLoggedValueBytes = 256;

// The statement with each $n replaced by the display form of params[n-1]:
// texts in single quotes (inner quotes doubled, line breaks as \n, other
// control characters as \xHH), other values bare, NULL for none. A value
// longer than kMaxLoggedValueBytes shows its first part and its length:
// 'abc'... (12345 bytes). For reading only, never for execution.
std::string render_for_log(std::string_view sql, const std::vector<Param>& params);

// "name" as a quoted identifier.
std::string quote_ident(std::string_view name);

// "table"."column"
std::string qualified_name(std::string_view table, std::string_view column);

}  // namespace nd::database
