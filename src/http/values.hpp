#pragma once
// Decoded name/value pairs of a query string or a form body, in the order
// they were sent. A name may repeat.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nd::http {

class Values {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the name, or the empty text.
  std::string get(std::string_view name) const;
  // Every value of the name in order; empty when the name is absent.
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const;

  void add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// Parses "a=1&b=2" as a query string or URL-encoded form: '+' is a space,
// pairs with a malformed escape or a ';' are skipped, a name without '='
// has the empty value (core/percent_encoding's strict form rules).
Values parse_urlencoded(std::string_view text);

}  // namespace nd::http
