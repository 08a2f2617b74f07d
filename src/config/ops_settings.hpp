#pragma once
// Settings of the operability routes: readiness and crawl progress.

#include <chrono>

namespace nd::config {

struct OpsSettings {
  // READINESS_DB_TIMEOUT_MS: how long /readyz waits for the database.
  std::chrono::milliseconds ReadinessTimeout{1000};
  // CRAWL_PROGRESS_KEEP_SECONDS: how long an ended crawl stays listed.
  std::chrono::seconds CrawlProgressKeep{600};
};

// Reads the settings above; an unset, empty, non-numeric or non-positive
// value takes the default.
OpsSettings load_ops_settings();

}  // namespace nd::config
