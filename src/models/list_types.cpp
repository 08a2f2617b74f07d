#include "models/list_types.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "json/decode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nd::models {
namespace {

void element(json::Decoder& d, const boost::json::value* v, std::string& out, const std::string& path) {
  if (v->is_null()) return d.mismatch(*v, path, "string");
  d.text(v, out, path);
}

void element(json::Decoder& d, const boost::json::value* v, double& out, const std::string& path) {
  if (v->is_null()) return d.mismatch(*v, path, "number");
  d.number(v, out, path);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The common case read without building a JSON tree: an array of strings of
// printable ASCII with no escapes, as PostgreSQL prints a jsonb list of
// genres (["Rock", "Pop"]). Anything else (escapes, other bytes, other
// values, bad syntax) returns false and goes through the full parser, which
// gives the same strings for the texts taken here.
bool decode_plain_strings(std::string_view text, std::vector<std::string>& out) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  skip_space();
  if (i == text.size() || text[i++] != '[') return false;
  skip_space();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == text.size() || text[i++] != '"') return false;
      std::size_t start = i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        ++i;
      }
      if (i == text.size()) return false;
      out.emplace_back(text.substr(start, i - start));
      ++i;
      skip_space();
      if (i == text.size()) return false;
      const char c = text[i++];
      if (c == ']') break;
      if (c != ',') return false;
      skip_space();
    }
  }
  skip_space();
  return i == text.size();
}

// Decodes a JSON array (or null) into the list; every element must be
// present. The list changes only when the whole text decodes.
template <class Element>
Status decode(std::string_view text, std::optional<std::vector<Element>>& list) {
  if constexpr (std::is_same_v<Element, std::string>) {
    std::vector<std::string> plain;
    if (decode_plain_strings(text, plain)) {
      list = std::move(plain);
      return ok();
    }
  }
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) {
    list.reset();
    return ok();
  }
  json::Decoder d;
  std::vector<Element> out;
  d.list(&*parsed, out, "", [&](const boost::json::value* e, Element& x, const std::string& path) {
    element(d, e, x, path);
  });
  if (auto st = d.status(); !st) return st;
  list = std::move(out);
  return ok();
}

template <class Element>
Status scan(const database::ColumnValue& value, std::optional<std::vector<Element>>& list, const char* type_name) {
  if (std::holds_alternative<std::monostate>(value)) {
    list.emplace();
    return ok();
  }
  if (const auto* text = std::get_if<std::string>(&value)) return decode(*text, list);
  if (const auto* bytes = std::get_if<database::Bytes>(&value)) {
    return decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), list);
  }
  return failf("cannot scan into {}", type_name);
}

template <class Element>
Result<std::string> encode(const std::optional<std::vector<Element>>& list) {
  if (!list || list->empty()) return std::string("[]");
  json::Writer w;
  w.value(*list);
  if (w.error()) return fail(*w.error());
  return w.take();
}

}  // namespace

Result<std::string> StringSlice::Value() const { return encode(*this); }
Status StringSlice::Scan(const database::ColumnValue& value) { return scan(value, *this, "StringSlice"); }

Result<std::string> FloatSlice::Value() const { return encode(*this); }
Status FloatSlice::Scan(const database::ColumnValue& value) { return scan(value, *this, "FloatSlice"); }

}  // namespace nd::models

namespace nd::database {

Result<Param> FieldCodec<models::StringSlice>::encode(const models::StringSlice& v) {
  auto text = v.Value();
  if (!text) return std::unexpected(text.error());
  return text_param(*text);
}

Result<Param> FieldCodec<models::FloatSlice>::encode(const models::FloatSlice& v) {
  auto text = v.Value();
  if (!text) return std::unexpected(text.error());
  return text_param(*text);
}

}  // namespace nd::database
