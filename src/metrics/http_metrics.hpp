#pragma once
// Request figures per route pattern: counts by method and status class, a
// latency histogram, and the requests in flight. Every series of a route is
// made when the route is registered; serving a request touches only atomics.

#include <array>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "metrics/registry.hpp"

namespace nd::metrics {

// The route label of requests that matched no route.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

class HttpMetrics final : public http::RequestObserver {
 public:
  explicit HttpMetrics(Registry& registry);

  void route_added(std::size_t index, std::string_view method, std::string_view pattern) override;
  void request_started() override;
  void request_finished(std::size_t route, std::string_view method, int status,
                        std::chrono::nanoseconds took) override;

 private:
  // One route pattern and method: a counter per status class (1xx..5xx).
  struct Series {
    std::array<Counter*, 5> by_class{};
    Histogram* latency = nullptr;
  };
  Series make_series(std::string_view pattern, std::string_view method);

  CounterFamily& requests_;
  HistogramFamily& latency_;
  Gauge& in_flight_;
  std::vector<Series> routes_;
  // Unmatched requests, by method: the usual ones and "other".
  std::vector<std::pair<std::string, Series>> unmatched_;
};

}  // namespace nd::metrics
