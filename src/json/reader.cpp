#include "json/reader.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace nd::json {
namespace {

// Peers may send text that is not valid UTF-8; like common decoders we
// accept it and replace each bad byte with U+FFFD, so nothing invalid is
// stored or echoed.
boost::json::parse_options lenient_options() {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = kMaxDepth;
  return options;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode_utf8(text.substr(i));
    if (d.code_point == unicode::kReplacement && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto d = unicode::decode_utf8(text.substr(i));
    unicode::append_utf8(out, d.code_point);
    i += d.width;
  }
  return out;
}

// Walks with an explicit stack so that deep nesting costs heap, not stack.
void repair_text(boost::json::value& root) {
  std::vector<boost::json::value*> pending{&root};
  while (!pending.empty()) {
    boost::json::value& v = *pending.back();
    pending.pop_back();
    if (auto* s = v.if_string()) {
      if (!valid_utf8(*s)) *s = replace_invalid(*s);
    } else if (auto* a = v.if_array()) {
      for (auto& item : *a) pending.push_back(&item);
    } else if (auto* o = v.if_object()) {
      bool keys_ok = std::all_of(o->begin(), o->end(), [](const auto& kv) { return valid_utf8(kv.key()); });
      if (!keys_ok) {
        boost::json::object fixed;
        for (auto& kv : *o) fixed[replace_invalid(kv.key())] = std::move(kv.value());
        *o = std::move(fixed);
      }
      for (auto& kv : *o) pending.push_back(&kv.value());
    }
  }
}

}  // namespace

Result<boost::json::value> parse_first(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return fail("EOF");
  boost::json::stream_parser parser({}, lenient_options());
  boost::system::error_code ec;
  parser.write_some(text.data() + start, text.size() - start, ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return fail(ec.message());
  boost::json::value v = parser.release();
  repair_text(v);
  return v;
}

Result<boost::json::value> parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, lenient_options());
  if (ec) return fail(ec.message());
  repair_text(v);
  return v;
}

const char* kind_name(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

const boost::json::value* find_field(const boost::json::object& obj, std::string_view key) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (ascii::iequals(kv.key(), key)) found = &kv.value();
  }
  return found;
}

}  // namespace nd::json
