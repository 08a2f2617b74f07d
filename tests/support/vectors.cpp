#include "support/vectors.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nd::test {
namespace {

void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::vector<VectorRow> load_vectors(const std::string& name) {
  std::ifstream in(std::string(ND_VECTORS_DIR) + "/" + name);
  if (!in) throw std::runtime_error("cannot open vectors file " + name);
  std::vector<VectorRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    VectorRow row;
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
      case 'u': append_utf8(out, std::stoul(lit.substr(i + 1, 4), nullptr, 16)); i += 4; break;
      case 'U': append_utf8(out, std::stoul(lit.substr(i + 1, 8), nullptr, 16)); i += 8; break;
      default: out += e;
    }
  }
  return out;
}

}  // namespace nd::test
