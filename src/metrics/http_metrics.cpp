/*
 * Counts and times HTTP requests through series that are looked up ahead of time. The constructor
 * makes the families and the series for unmatched requests, route_added fills one slot per route,
 * and request_finished picks a slot by route index or, failing that, by method. request_started
 * and request_finished must come in pairs, or the in-flight gauge drifts. routes_ has no lock, so
 * routes must be added before requests are served.
 */
#include "metrics/http_metrics.hpp"

namespace nd::metrics {
namespace {

constexpr std::array<std::string_view, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Methods of unmatched requests get their own series; any other is "other",
// so a client cannot grow the series without bound.
constexpr std::array<std::string_view, 7> kKnownMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};

}  // namespace

HttpMetrics::HttpMetrics(Registry& registry)
    : requests_(registry.counter("needledrop_http_requests_total",
                                 "HTTP requests served, by route pattern, method and status class.",
                                 {"route", "method", "status"})),
      latency_(registry.histogram("needledrop_http_request_duration_seconds",
                                  "Time to serve an HTTP request, by route pattern.", {"route", "method"},
                                  latency_buckets())),
      in_flight_(registry.gauge("needledrop_http_requests_in_flight", "HTTP requests being served now.").with({})) {
  for (auto method : kKnownMethods) unmatched_.emplace_back(std::string(method), make_series(kUnmatchedRoute, method));
  // Must stay the last entry: request_finished takes back() as its fallback.
  unmatched_.emplace_back("other", make_series(kUnmatchedRoute, "other"));
}

HttpMetrics::Series HttpMetrics::make_series(std::string_view pattern, std::string_view method) {
  Series series;
  for (std::size_t i = 0; i < kStatusClasses.size(); ++i) {
    // Keeping the address is sound because a family stores its series in a deque, where appending
    // does not move the existing ones.
    series.by_class[i] = &requests_.with({std::string(pattern), std::string(method), std::string(kStatusClasses[i])});
  }
  series.latency = &latency_.with({std::string(pattern), std::string(method)});
  return series;
}

void HttpMetrics::route_added(std::size_t index, std::string_view method, std::string_view pattern) {
  // Indexes may come in any order. A skipped slot holds null pointers until its own route is
  // added, so it must be filled before a request is reported for it.
  if (routes_.size() <= index) routes_.resize(index + 1);
  routes_[index] = make_series(pattern, method);
}

void HttpMetrics::request_started() { in_flight_.add(1); }

void HttpMetrics::request_finished(std::size_t route, std::string_view method, int status,
                                   std::chrono::nanoseconds took) {
  in_flight_.add(-1);
  const Series* series = nullptr;
  if (route < routes_.size()) {
    series = &routes_[route];
  } else {
    series = &unmatched_.back().second;
    for (const auto& [name, s] : unmatched_) {
      if (name == method) {
        series = &s;
        break;
      }
    }
  }
  // 404 gives 404 / 100 - 1 = 3, the "4xx" counter. A status outside 100 to 599, such as 0, is
  // counted as "5xx".
  std::size_t cls = status >= 100 && status < 600 ? static_cast<std::size_t>(status / 100 - 1) : 4;
  series->by_class[cls]->inc();
  // Converted to seconds to match the bucket bounds: 25,000,000 ns is observed as 0.025.
  series->latency->observe(std::chrono::duration<double>(took).count());
}

}  // namespace nd::metrics
