// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/reply_head.hpp"

#include <chrono>

#include "core/timestamp.hpp"

namespace nd::http {
namespace {

bool safe_header(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos) return false;
  return value.find_first_of("\r\n") == std::string_view::npos;
}

// Framing headers belong to the server, not to handlers.
bool framing_header(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

}  // namespace

std::string http_date() { return rfc1123(Timestamp::from_sys(std::chrono::system_clock::now(), 0), "GMT"); }

void copy_headers(const Headers& from, boost::beast::http::fields& to) {
  for (const auto& [name, value] : from.fields()) {
    if (safe_header(name, value) && !framing_header(name)) to.insert(name, value);
  }
  if (!from.has("Date")) to.set(boost::beast::http::field::date, http_date());
}

unsigned wire_status(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500; }

bool bodyless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace nd::http
