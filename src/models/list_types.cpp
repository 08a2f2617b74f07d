#include "models/list_types.hpp"

#include <string_view>

#include <boost/json/value.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace nd::models {
namespace {

template <class Element>
Result<Element> element(const boost::json::value& v, std::size_t index);

template <>
Result<std::string> element<std::string>(const boost::json::value& v, std::size_t index) {
  if (!v.is_string()) return failf("cannot decode JSON {} into a text at index {}", json::kind_name(v), index);
  return std::string(v.get_string());
}

template <>
Result<double> element<double>(const boost::json::value& v, std::size_t index) {
  if (!v.is_number()) return failf("cannot decode JSON {} into a number at index {}", json::kind_name(v), index);
  return v.to_number<double>();
}

// Decodes a JSON array (or null) into the list; the list changes only when
// the whole text decodes.
template <class Element>
Status decode(std::string_view text, std::optional<std::vector<Element>>& list) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->is_null()) {
    list.reset();
    return ok();
  }
  if (!parsed->is_array()) return failf("cannot decode JSON {} into a list", json::kind_name(*parsed));
  std::vector<Element> out;
  const auto& arr = parsed->get_array();
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    auto e = element<Element>(arr[i], i);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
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
