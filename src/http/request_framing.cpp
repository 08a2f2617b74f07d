/*
 * Judges whether a parsed request head can be served with a known end, and cuts a message back to
 * its first fields. refuse_head applies the Host rule after the coding checks, which run only when
 * a Transfer-Encoding field is present. Those checks work on one flat list gathered from every
 * such field, so codings split over two fields count like codings in one.
 */
#include "http/request_framing.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"

namespace nd::http {
namespace {

namespace bhttp = boost::beast::http;

// Every transfer coding named over every Transfer-Encoding field, in
// order, their parameters left off.
std::vector<std::string_view> codings(const bhttp::request_header<>& head) {
  std::vector<std::string_view> out;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    for (auto item : ascii::list_items(field.value())) {
      // With no ';', find gives npos and substr keeps the whole item.
      item = ascii::trim(item.substr(0, item.find(';')));
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

std::optional<unsigned> refuse_transfer_coding(const bhttp::request_header<>& head, bool parser_chunked) {
  auto named = codings(head);
  auto is_chunked = [](std::string_view coding) { return ascii::iequals(coding, "chunked"); };
  if (named.empty() || !is_chunked(named.back())) return 400;
  if (std::count_if(named.begin(), named.end(), is_chunked) > 1) return 400;
  if (head.count(bhttp::field::content_length) > 0) return 400;
  // Order decides the status: "gzip, chunked" gets here and answers 501, while "chunked, gzip" has
  // already failed the last-coding test with 400.
  if (named.size() > 1) return 501;
  if (!parser_chunked) return 400;
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> refuse_head(const bhttp::request_header<>& head, bool parser_chunked) {
  if (head.count(bhttp::field::transfer_encoding) > 0) {
    if (auto status = refuse_transfer_coding(head, parser_chunked)) return status;
  }
  // Version 11 is HTTP/1.1; an HTTP/1.0 request may omit Host.
  if (head.version() >= 11 && head.count(bhttp::field::host) != 1) return 400;
  return std::nullopt;
}

bool closes_after(const bhttp::request_header<>& head) {
  return head.version() < 11 && head.count(bhttp::field::transfer_encoding) > 0;
}

void drop_trailer_fields(bhttp::request_header<>& message, std::size_t head_fields) {
  auto it = message.begin();
  for (std::size_t i = 0; i < head_fields && it != message.end(); ++i) ++it;
  while (it != message.end()) it = message.erase(it);
}

}  // namespace nd::http
