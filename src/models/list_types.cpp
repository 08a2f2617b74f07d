#include "models/list_types.hpp"

#include <string_view>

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

// Decodes a JSON array (or null) into the list; every element must be
// present. The list changes only when the whole text decodes.
template <class Element>
Status decode(std::string_view text, std::optional<std::vector<Element>>& list) {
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
