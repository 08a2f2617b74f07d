#pragma once
// Cross-origin policy for the browser front-end.
//
// Per request: no Origin header, or an Origin naming this very host, is
// left alone; an origin outside the list gets 403 and nothing else runs; an
// allowed preflight (OPTIONS) is answered 204 here with the allow-lists; any
// other request from an allowed origin gets the credential and origin
// headers and goes on. Paths listed as exempt (routes for machines, such
// as health checks) pass untouched whatever their Origin.

#include <string>
#include <vector>

#include "http/router.hpp"

namespace nd::middleware {

struct CorsPolicy {
  std::vector<std::string> allow_origins;  // exact text, scheme and port included
  std::vector<std::string> allow_methods;
  std::vector<std::string> allow_headers;
  bool allow_credentials = false;
  int max_age_seconds = 12 * 60 * 60;
  std::vector<std::string> exempt_paths;  // exact decoded paths
};

// The front-end's development servers on this machine.
CorsPolicy frontend_cors_policy();

http::Middleware cors(CorsPolicy policy);

// "x-csrf-token" -> "X-Csrf-Token": each hyphen-separated word with a
// leading capital, the rest lower case.
std::string canonical_header_key(std::string_view name);

}  // namespace nd::middleware
