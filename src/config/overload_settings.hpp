#pragma once
// How much work the HTTP server takes on at once, and how it stops.

#include <chrono>
#include <cstddef>
#include <optional>

namespace nd::config {

struct OverloadSettings {
  // Threads that run handlers; unset ("auto"): derived from the cores and
  // the database connections.
  std::optional<int> Workers;
  // Threads kept for the long crawl routes.
  int CrawlWorkers{};
  // Requests that may wait for a worker beyond those running; unset: from
  // the workers.
  std::optional<int> QueueLimit;
  // The longest a request waits for a worker before it is answered 503.
  std::chrono::milliseconds QueueWait{};
  // Expensive requests (text searches, the CSV export) running at once at
  // most; as many more may wait, or half the queue. Unset: from the cores.
  std::optional<int> ExpensiveLimit;
  // The share, in percent, of the workers that the requests of one route
  // may hold.
  int RouteSharePercent{};
  // Open client connections; beyond it new ones are closed at once. Kept
  // below the open-file limit.
  int MaxConnections{};
  // Bytes of request bodies held in memory at once, over all connections.
  std::size_t BodyBudget{};
  // On SIGTERM/SIGINT, how long requests in progress may take to finish
  // before they are cancelled.
  std::chrono::seconds ShutdownGrace{};
  // Live match streams open at once; beyond it a new one is answered 503.
  int SseMaxSubscribers{};
  // How often an idle live stream gets a comment, so proxies keep it.
  std::chrono::milliseconds SseHeartbeat{};
  // How often the matches table is read while a live stream is open.
  std::chrono::milliseconds SsePollInterval{};
};

}  // namespace nd::config
