/*
 * Refuses a request head on two grounds: the transfer coding named last, and the number of Host
 * fields.
 */
#include "http/request_framing.hpp"

#include <string_view>

#include "core/ascii.hpp"

namespace nd::http {
namespace {

namespace bhttp = boost::beast::http;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last transfer coding named over every Transfer-Encoding field, its
// parameters left off; empty when the fields name none.
std::string_view last_coding(const bhttp::request_header<>& head) {
  std::string_view last;
  auto [first, end] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != end; ++it) {
    std::string_view list = it->value();
    for (;;) {
      auto comma = list.find(',');
      // Parameters are cut off at ';', and an empty item does not replace the last one found:
      // "gzip, chunked;x=1," gives "chunked".
      std::string_view item = trim(list.substr(0, comma).substr(0, list.substr(0, comma).find(';')));
      if (!item.empty()) last = item;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return last;
}

}  // namespace

std::optional<unsigned> refuse_head(const bhttp::request_header<>& head) {
  // The count is needed because last_coding is also empty when the field is absent, which is
  // acceptable.
  if (head.count(bhttp::field::transfer_encoding) > 0 && !ascii::iequals(last_coding(head), "chunked")) return 400;
  // Beast gives HTTP/1.1 as 11, so an HTTP/1.0 request may leave Host out.
  if (head.version() >= 11 && head.count(bhttp::field::host) != 1) return 400;
  return std::nullopt;
}

}  // namespace nd::http
