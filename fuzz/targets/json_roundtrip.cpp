// Whatever the reader accepts, the writer writes so that it reads back as
// the same value (numbers compared by value: 5.0 may come back as 5). The
// reader turns a number too large for a double into an infinity, which the
// writer refuses by design; such values are left out.

#include <boost/json/value.hpp>

#include "fuzz_input.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

namespace bj = boost::json;

void write(nd::json::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.null(); break;
    case bj::kind::bool_: w.boolean(v.get_bool()); break;
    case bj::kind::int64: w.integer(v.get_int64()); break;
    case bj::kind::uint64: w.uinteger(v.get_uint64()); break;
    case bj::kind::double_: w.number(v.get_double()); break;  // records an error when not finite
    case bj::kind::string: w.string(v.get_string()); break;
    case bj::kind::array:
      w.begin_array();
      for (const auto& item : v.get_array()) write(w, item);
      w.end_array();
      break;
    case bj::kind::object:
      w.begin_object();
      for (const auto& member : v.get_object()) {
        w.key(member.key());
        write(w, member.value());
      }
      w.end_object();
      break;
  }
}

bool same(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
    return a == b;
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      const auto* other = y.if_contains(member.key());
      if (other == nullptr || !same(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = nd::fuzz::text(data, size);
  auto value = nd::json::parse(input);
  if (!value) return 0;
  nd::json::Writer w;
  write(w, *value);
  if (w.error()) return 0;  // an infinity
  auto back = nd::json::parse(w.str());
  ND_FUZZ_EXPECT(back.has_value(), w.str());
  ND_FUZZ_EXPECT(same(*value, *back), w.str());
  return 0;
}
