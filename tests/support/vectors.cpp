/*
 * Loads tab-separated reference tables into rows of strings and decodes the quoted literals their
 * cells can hold. The two steps are separate: load_vectors leaves cells as written, and a caller
 * passes those that are literals to unquote_literal.
 */
#include "support/vectors.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/unicode.hpp"

namespace nd::test {
std::vector<VectorRow> load_vectors(const std::string& name) {
  std::ifstream in(std::string(ND_VECTORS_DIR) + "/" + name);
  if (!in) throw std::runtime_error("cannot open vectors file " + name);
  std::vector<VectorRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    VectorRow row;
    // Empty cells in the middle are kept, but one after a final tab is not: "a\t\tb" gives three
    // cells, "a\t" one.
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

std::string unquote_literal(const std::string& lit) {
  if (lit.size() < 2 || lit.front() != '"' || lit.back() != '"') throw std::runtime_error("not a quoted literal: " + lit);
  std::string out;
  for (std::size_t i = 1; i + 1 < lit.size(); ++i) {
    char c = lit[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = lit[++i];
    switch (e) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': out += static_cast<char>(std::stoul(lit.substr(i + 1, 2), nullptr, 16)); i += 2; break;
      case 'u': unicode::append_utf8(out, static_cast<char32_t>(std::stoul(lit.substr(i + 1, 4), nullptr, 16))); i += 4; break;
      case 'U': unicode::append_utf8(out, static_cast<char32_t>(std::stoul(lit.substr(i + 1, 8), nullptr, 16))); i += 8; break;
      default: out += e;
    }
  }
  return out;
}

}  // namespace nd::test
