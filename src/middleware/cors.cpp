/*
 * Builds the cross-origin middleware and the front-end's policy. cors() turns the allow-lists into
 * header texts once, and the closure it returns compares a request's Origin as plain text with the
 * policy, then passes the request on, refuses it or answers it. The closure owns the policy and
 * the texts and only reads them, so requests share no changing state here.
 */
#include "middleware/cors.hpp"

#include "core/ascii.hpp"

#include <algorithm>

namespace nd::middleware {
namespace {

std::string join_canonical(const std::vector<std::string>& items, bool canonical) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += canonical ? canonical_header_key(item) : item;
  }
  return out;
}

}  // namespace

CorsPolicy frontend_cors_policy() {
  CorsPolicy policy;
  policy.allow_origins = {"http://localhost:3000", "http://localhost:5173", "http://localhost:5174"};
  policy.allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  policy.allow_headers = {"Origin", "Content-Length", "Content-Type", "Authorization", "X-Requested-With",
                          "X-CSRF-Token"};
  policy.allow_credentials = true;
  policy.max_age_seconds = 12 * 60 * 60;
  return policy;
}

std::string canonical_header_key(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ascii::to_upper(c) : ascii::to_lower(c);
    upper = c == '-';
  }
  return out;
}

http::Middleware cors(CorsPolicy policy) {
  // The preflight answer is the same for every allowed origin but the
  // origin itself; build it once.
  const std::string methods = join_canonical(policy.allow_methods, false);
  // Header names compare without regard to case, so "X-CSRF-Token" can go out as "X-Csrf-Token".
  const std::string headers = join_canonical(policy.allow_headers, true);
  const std::string max_age = std::to_string(policy.max_age_seconds);
  // The texts have to be built before this line moves the policy into the closure.
  return [policy = std::move(policy), methods, headers, max_age](const http::Request& req, http::Response& res,
                                                                 const http::Next& next) {
    const auto& exempt = policy.exempt_paths;
    if (std::find(exempt.begin(), exempt.end(), req.path()) != exempt.end()) return next();
    const std::string origin = req.header("Origin");
    if (origin.empty()) return next();
    const std::string host = req.header("Host");
    if (origin == "http://" + host || origin == "https://" + host) return next();

    const auto& allowed = policy.allow_origins;
    // Whole strings are compared: an entry of "*" would be plain text here, not a wildcard.
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
      res.empty(403);
      return;
    }
    auto& h = res.headers();
    if (req.method() == "OPTIONS") {
      if (policy.allow_credentials) h.set("Access-Control-Allow-Credentials", "true");
      h.set("Access-Control-Allow-Methods", methods);
      h.set("Access-Control-Allow-Headers", headers);
      h.set("Access-Control-Max-Age", max_age);
      h.add("Vary", "Origin");
      h.add("Vary", "Access-Control-Request-Method");
      h.add("Vary", "Access-Control-Request-Headers");
      // The origin is echoed because browsers refuse "*" for requests with credentials.
      h.set("Access-Control-Allow-Origin", origin);
      res.empty(204);
      return;
    }
    if (policy.allow_credentials) h.set("Access-Control-Allow-Credentials", "true");
    // Tells caches that the answer depends on the Origin, so one origin's copy is not served to
    // another.
    h.set("Vary", "Origin");
    h.set("Access-Control-Allow-Origin", origin);
    next();
  };
}

}  // namespace nd::middleware
