#pragma once
// One HTTP request as a handler sees it. The server builds it from the wire;
// tests may build one with make(). Handlers only read it.

#include <any>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/headers.hpp"
#include "http/values.hpp"

namespace nd::http {

class Request {
 public:
  // Parses the request target ("/path?query", or an absolute URL) and
  // decodes the path; fails when the target is not a usable path or holds a
  // malformed percent escape.
  static Result<Request> make(std::string method, std::string_view target, std::string version,
                              Headers headers, std::string body, std::string peer_address);

  const std::string& method() const { return method_; }
  // The percent-decoded path; routes are matched against it.
  const std::string& path() const { return path_; }
  // The path as sent, escapes kept (safe to print).
  const std::string& raw_path() const { return raw_path_; }
  // The query text after '?', as sent; empty when there is none.
  const std::string& raw_query() const { return raw_query_; }
  // The path and its query as sent ("/path?query", or the path alone).
  std::string raw_target() const { return raw_query_.empty() ? raw_path_ : raw_path_ + '?' + raw_query_; }
  // "HTTP/1.1", "HTTP/1.0".
  const std::string& version() const { return version_; }
  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }
  const std::string& body() const { return body_; }
  // The connected peer's address ("127.0.0.1", "::1").
  const std::string& peer_address() const { return peer_address_; }
  // The client's address as the router determined it (forwarding headers
  // believed only from trusted proxies); the peer's address until routed.
  const std::string& client_ip() const { return client_ip_.empty() ? peer_address_ : client_ip_; }

  // The request's id (core/request_id.hpp): a trusted proxy's
  // X-Request-Id when usable, else generated. Empty until routed.
  const std::string& request_id() const { return request_id_; }

  // Query string values ('+' and escapes decoded).
  std::string query(std::string_view name) const { return query_.get(name); }
  std::vector<std::string> query_all(std::string_view name) const { return query_.get_all(name); }
  bool has_query(std::string_view name) const { return query_.has(name); }

  // Form values of the body: URL-encoded (POST, PUT, PATCH) or
  // multipart/form-data. The query string is not consulted; any other body
  // yields no values.
  std::string form(std::string_view name) const { return form_values().get(name); }
  std::vector<std::string> form_all(std::string_view name) const { return form_values().get_all(name); }
  const Values& form_values() const;

  // A path parameter of the matched route (":seller" is read as "seller"),
  // decoded; the empty text when the route has no such parameter.
  std::string param(std::string_view name) const;

  // A value worked out from the request once and kept with it, so that the
  // route's cost rule (on an I/O thread, before scheduling) and its handler
  // (on a worker, after) read the request once between them, as the search
  // does its filters. The first call runs make(); later calls for the same
  // type return the kept value. One value per request.
  template <class T, class Make>
  const T& derived(Make&& make) const {
    if (const T* kept = std::any_cast<T>(&derived_)) return *kept;
    return derived_.emplace<T>(std::forward<Make>(make)());
  }

  // Set by the router before the middleware chain runs.
  void set_params(std::map<std::string, std::string, std::less<>> params) { params_ = std::move(params); }
  void set_client_ip(std::string ip) { client_ip_ = std::move(ip); }
  void set_request_id(std::string id) { request_id_ = std::move(id); }

 private:
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string version_;
  Headers headers_;
  std::string body_;
  std::string peer_address_;
  std::string client_ip_;
  std::string request_id_;
  Values query_;
  std::map<std::string, std::string, std::less<>> params_;
  // Parsed on first use; a request is read by one thread at a time.
  mutable std::optional<Values> form_;
  mutable std::any derived_;
};

}  // namespace nd::http
