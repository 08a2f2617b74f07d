#pragma once
// How the server schedules a route's requests: the lane whose workers run
// them, and whether they count against the allowance for expensive work
// (so that cheap requests keep capacity when many expensive ones arrive).
// The route table declares both when it registers a route.

namespace nd::http {

class Request;

enum class Lane {
  standard,      // the browser's requests
  long_running,  // minutes-long work (a crawl) on workers of its own
};

enum class Cost {
  cheap,
  expensive,  // may scan a table: text searches, the CSV export
};

struct Admission {
  Lane lane = Lane::standard;
  Cost cost = Cost::cheap;
};

// A cost rule for routes whose every request is expensive.
inline Cost always_expensive(const Request&) { return Cost::expensive; }

}  // namespace nd::http
