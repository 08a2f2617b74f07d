#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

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

// Builds the value like Boost.JSON's own parser, except for numbers with a
// fraction or exponent: Boost.JSON 1.81 does not always read those to the
// nearest double (7e301 comes out one unit in the last place off, so what
// the writer prints for it reads back as yet another number). The parser
// hands over each number's text, which std::from_chars reads exactly.
class ValueBuilder {
 public:
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;

  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  ValueBuilder(unsigned char* buffer, std::size_t size) : stack_({}, buffer, size) { stack_.reset(); }

  boost::json::value release() { return stack_.release(); }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) { return stack_.push_object(n), true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) { return stack_.push_array(n), true; }
  bool on_key_part(string_view s, std::size_t, error_code&) { return stack_.push_chars(s), true; }
  bool on_key(string_view s, std::size_t, error_code&) { return stack_.push_key(s), true; }
  bool on_string_part(string_view s, std::size_t, error_code&) { return stack_.push_chars(s), true; }
  bool on_string(string_view s, std::size_t, error_code&) { return stack_.push_string(s), true; }
  // A number the input ends inside of arrives in pieces.
  bool on_number_part(string_view s, error_code&) { return number_.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t i, string_view, error_code&) { return number_.clear(), stack_.push_int64(i), true; }
  bool on_uint64(std::uint64_t u, string_view, error_code&) { return number_.clear(), stack_.push_uint64(u), true; }
  bool on_double(double d, string_view s, error_code&) {
    number_.append(s.data(), s.size());
    // Out of range keeps what Boost.JSON made of it (zero or infinity).
    std::from_chars(number_.data(), number_.data() + number_.size(), d);
    number_.clear();
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) { return stack_.push_bool(b), true; }
  bool on_null(error_code&) { return stack_.push_null(), true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  boost::json::value_stack stack_;
  std::string number_;
};

// The first buffer of the value under construction lives on the stack, as
// in boost::json::parse.
struct Reader {
  unsigned char buffer[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::basic_parser<ValueBuilder> parser{lenient_options(), buffer, sizeof buffer};
};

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
  Reader reader;
  boost::json::error_code ec;
  // More may follow: stop after the first value.
  reader.parser.write_some(true, text.data() + start, text.size() - start, ec);
  if (!ec && !reader.parser.done()) reader.parser.write_some(false, nullptr, 0, ec);
  if (ec) return fail(ec.message());
  boost::json::value v = reader.parser.handler().release();
  repair_text(v);
  return v;
}

Result<boost::json::value> parse(std::string_view text) {
  Reader reader;
  boost::json::error_code ec;
  std::size_t used = reader.parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) return fail(ec.message());
  boost::json::value v = reader.parser.handler().release();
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
