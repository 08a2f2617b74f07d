// Routes for machines rather than browsers: liveness, readiness and the
// metrics scrape. All three are cheap; the CORS policy leaves them alone.

#include <string>

#include "handlers/handler.hpp"
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "services/readiness.hpp"

namespace nd::handlers {

void Handler::GetHealth(const http::Request&, http::Response& res) const { res.text(200, "ok\n"); }

void Handler::GetReadiness(const http::Request&, http::Response& res) const {
  // A 503 here is an answer, not a failure: nothing goes to the error log.
  if (auto reason = readiness->not_ready()) return res.text(503, "not ready: " + *reason + "\n");
  res.text(200, "ready\n");
}

void Handler::GetMetrics(const http::Request&, http::Response& res) const {
  res.write(200, metrics::kContentType, metrics::process_registry().scrape());
}

}  // namespace nd::handlers
