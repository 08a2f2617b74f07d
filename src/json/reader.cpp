#include "json/reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

namespace nd::json {
namespace {

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<boost::json::value> parse_first(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return fail("EOF");
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data() + start, text.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return fail(ec.message());
  return parser.release();
}

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return fail(ec.message());
  return v;
}

const boost::json::value* find_field(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (equal_fold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

}  // namespace nd::json
