/*
 * Builds a request from the parts of an HTTP message and answers lookups on it. Construction
 * reduces the target to a path and a query, and fails on a target it cannot use. The form body is
 * parsed only when first asked for, and the result is kept.
 */
#include "http/request.hpp"

#include "core/percent_encoding.hpp"
#include "http/media_type.hpp"
#include "http/multipart.hpp"

namespace nd::http {

Result<Request> Request::make(std::string method, std::string_view target, std::string version, Headers headers,
                              std::string body, std::string peer_address) {
  // An absolute URL (sent to proxies) carries the path after its authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) return fail("request target without a path");
  }
  if (!target.starts_with("/")) return fail("request target is not a path");
  auto hash = target.find('#');
  if (hash != std::string_view::npos) target = target.substr(0, hash);

  Request r;
  auto q = target.find('?');
  r.raw_path_ = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query_ = std::string(target.substr(q + 1));
  // Decoding comes after the split at '?', so an escaped "%3F" stays part of the path.
  auto decoded = percent_decode(r.raw_path_, false);
  if (!decoded) return fail("invalid escape in request path");
  r.path_ = std::move(*decoded);
  r.query_ = parse_urlencoded(r.raw_query_);
  r.method_ = std::move(method);
  r.version_ = std::move(version);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.peer_address_ = std::move(peer_address);
  return r;
}

const Values& Request::form_values() const {
  if (form_) return *form_;
  // Stored empty before parsing, so a missing type or malformed body is remembered too and not
  // parsed again.
  form_.emplace();
  auto type = parse_media_type(headers_.get("Content-Type"));
  if (!type) return *form_;
  if (type->type == "application/x-www-form-urlencoded") {
    if (method_ == "POST" || method_ == "PUT" || method_ == "PATCH") *form_ = parse_urlencoded(body_);
  } else if (type->type == "multipart/form-data") {
    if (auto parsed = parse_multipart_form(body_, type->param("boundary"))) *form_ = std::move(*parsed);
  }
  return *form_;
}

std::string Request::param(std::string_view name) const {
  // An absent parameter and an empty one look the same to the caller.
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

}  // namespace nd::http
