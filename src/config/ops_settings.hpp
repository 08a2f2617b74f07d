#pragma once
// Settings of the operability routes (readiness and crawl progress) and of
// the crawls the process starts by itself (the followed sellers' schedule).

#include <chrono>

namespace nd::config {

struct OpsSettings {
  // How long /readyz waits for the database.
  std::chrono::milliseconds ReadinessTimeout{};
  // How long an ended crawl stays listed.
  std::chrono::seconds CrawlProgressKeep{};
  // How often each followed seller is crawled again.
  std::chrono::seconds FollowCrawlInterval{};
  // How long the lease to crawl followed sellers lasts unless renewed: how
  // long the other instances wait when its holder dies.
  std::chrono::seconds FollowCrawlLease{};
};

}  // namespace nd::config
