#pragma once
// Settings of the operability routes: readiness and crawl progress.

#include <chrono>

namespace nd::config {

struct OpsSettings {
  // How long /readyz waits for the database.
  std::chrono::milliseconds ReadinessTimeout{};
  // How long an ended crawl stays listed.
  std::chrono::seconds CrawlProgressKeep{};
};

}  // namespace nd::config
