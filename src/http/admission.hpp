#pragma once
// How the server schedules a route's requests: the lane whose workers run
// them (or none: the few routes that must answer however busy the workers
// are), and whether they count against the allowance for expensive work
// (so that cheap requests keep capacity when many expensive ones arrive).
// The route table declares both when it registers a route; the route
// itself is named too, since no route may take all the workers.

#include <cstddef>

namespace nd::http {

class Request;

enum class Lane {
  standard,      // the browser's requests
  long_running,  // minutes-long work (a crawl) on workers of its own
  io,            // answered on the I/O thread, no worker: liveness, readiness
};

enum class Cost {
  cheap,
  expensive,  // may scan a table: text searches, the CSV export
};

struct Admission {
  // The route's index in the route table; requests that match no route
  // share kNoRoute.
  static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);

  Lane lane = Lane::standard;
  Cost cost = Cost::cheap;
  std::size_t route = kNoRoute;
};

// A cost rule for routes whose every request is expensive.
inline Cost always_expensive(const Request&) { return Cost::expensive; }

}  // namespace nd::http
