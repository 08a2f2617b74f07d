#pragma once
// Reading JSON from outside (request bodies, service replies, files) with
// Boost.JSON, plus the decoding habits our peers rely on.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace nd::json {

// The deepest nesting a document may have. Boost.JSON parses, copies and
// destroys values recursively, so this bound is what keeps a hostile
// document from overflowing a small thread stack (256 KiB holds about three
// times this depth); our own walks over a value use explicit stacks or
// recurse no deeper than this.
inline constexpr std::size_t kMaxDepth = 1000;

// Parses the first JSON value of the text and ignores whatever follows it,
// as a streaming decoder does. An empty text fails with "EOF".
Result<boost::json::value> parse_first(std::string_view text);

// Parses the whole text as exactly one JSON value.
Result<boost::json::value> parse(std::string_view text);

// The JSON type of a value as decoding errors name it: "null", "bool",
// "number", "string", "array" or "object".
const char* kind_name(const boost::json::value& v);

// The member whose key matches without regard to letter case; when several
// match, the last one wins (a later key overwrites an earlier one).
const boost::json::value* find_field(const boost::json::object& obj, std::string_view key);

}  // namespace nd::json
