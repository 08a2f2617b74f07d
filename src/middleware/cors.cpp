#include "middleware/cors.hpp"

#include <algorithm>

namespace nd::middleware {
namespace {

std::string joinCanonical(const std::vector<std::string>& items, bool canonical) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += canonical ? canonicalHeaderKey(item) : item;
  }
  return out;
}

}  // namespace

CorsPolicy frontendCorsPolicy() {
  CorsPolicy policy;
  policy.allowOrigins = {"http://localhost:3000", "http://localhost:5173", "http://localhost:5174"};
  policy.allowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  policy.allowHeaders = {"Origin", "Content-Length", "Content-Type", "Authorization", "X-Requested-With",
                         "X-CSRF-Token"};
  policy.allowCredentials = true;
  policy.maxAgeSeconds = 12 * 60 * 60;
  return policy;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

http::Middleware Cors(CorsPolicy policy) {
  // The preflight answer is the same for every allowed origin but the
  // origin itself; build it once.
  const std::string methods = joinCanonical(policy.allowMethods, false);
  const std::string headers = joinCanonical(policy.allowHeaders, true);
  const std::string maxAge = std::to_string(policy.maxAgeSeconds);
  return [policy = std::move(policy), methods, headers, maxAge](const http::Request& req, http::Response& res,
                                                                 const http::Next& next) {
    const std::string origin = req.header("Origin");
    if (origin.empty()) return next();
    const std::string host = req.header("Host");
    if (origin == "http://" + host || origin == "https://" + host) return next();

    const auto& allowed = policy.allowOrigins;
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
      res.empty(403);
      return;
    }
    auto& h = res.headers();
    if (req.method() == "OPTIONS") {
      if (policy.allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
      h.set("Access-Control-Allow-Methods", methods);
      h.set("Access-Control-Allow-Headers", headers);
      h.set("Access-Control-Max-Age", maxAge);
      h.add("Vary", "Origin");
      h.add("Vary", "Access-Control-Request-Method");
      h.add("Vary", "Access-Control-Request-Headers");
      h.set("Access-Control-Allow-Origin", origin);
      res.empty(204);
      return;
    }
    if (policy.allowCredentials) h.set("Access-Control-Allow-Credentials", "true");
    h.set("Vary", "Origin");
    h.set("Access-Control-Allow-Origin", origin);
    next();
  };
}

}  // namespace nd::middleware
