#pragma once
// Reads the wire-format reference tables in tests/vectors (tab-separated, '#' header).

#include <string>
#include <vector>

namespace nd::test {

using VectorRow = std::vector<std::string>;

// Rows of tests/vectors/<name>, split on tabs, header skipped.
std::vector<VectorRow> load_vectors(const std::string& name);

// Decodes a quoted literal of the tables: "..." with \" \\ \t \n \r \xNN
// \uNNNN and \UNNNNNNNN escapes (code points written as UTF-8).
std::string unquote_literal(const std::string& literal);

}  // namespace nd::test
