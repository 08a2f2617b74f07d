#pragma once
// How much work the HTTP server takes on at once, and how it stops. Read
// once at start-up; a value that is not a positive whole number (zero
// allowed where noted) keeps its default, with a warning.

#include <chrono>
#include <cstddef>

namespace nd::config {

struct OverloadSettings {
  // Threads that run handlers (HTTP_WORKERS).
  int Workers = 16;
  // Threads kept for the long crawl routes (HTTP_CRAWL_WORKERS).
  int CrawlWorkers = 2;
  // Requests that may wait for a worker beyond those running; 0 allowed
  // (HTTP_QUEUE_LIMIT).
  int QueueLimit = 64;
  // The longest a request waits for a worker before it is answered 503
  // (HTTP_QUEUE_WAIT_MS).
  std::chrono::milliseconds QueueWait{5000};
  // Expensive requests (text searches, the CSV export) running at once; as
  // many more may wait (HTTP_EXPENSIVE_LIMIT).
  int ExpensiveLimit = 4;
  // The share, in percent, of the workers that the requests of one route
  // may hold (HTTP_ROUTE_SHARE_PERCENT, 1-100).
  int RouteSharePercent = 75;
  // Open client connections; beyond it new ones are closed at once. Kept
  // below the open-file limit (HTTP_MAX_CONNECTIONS).
  int MaxConnections = 10000;
  // Bytes of request bodies held in memory at once, over all connections
  // (HTTP_BODY_BUDGET_MB, in MiB).
  std::size_t BodyBudget = std::size_t{64} << 20;
  // On SIGTERM/SIGINT, how long requests in progress may take to finish
  // before they are cancelled (HTTP_SHUTDOWN_GRACE_SECONDS; 0 allowed).
  std::chrono::seconds ShutdownGrace{10};
};

// Reads the HTTP_* variables above.
OverloadSettings load_overload_settings();

}  // namespace nd::config
