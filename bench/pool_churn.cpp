// Sessions the database pool opens under a steady load: THREADS threads
// each run STATEMENTS short statements at once against a throwaway database
// (libpq environment as for the tests). Prints the pool's counters and the
// sessions opened per 1,000 statements after the pool is warm.
//
//   pool_churn [THREADS=64] [STATEMENTS=50] [IDLE_CLOSE_AFTER_MS=30000]
//
// IDLE_CLOSE_AFTER_MS=0 closes connections above the idle bound as soon as
// the closer runs, close to closing them on release. The statement log goes
// to standard output; the summary to standard error.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "database/database.hpp"
#include "support/test_database.hpp"

namespace {

using namespace nd;

void load(database::DB& db, int threads, int each, std::atomic<int>& failures) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        if (!db.raw("SELECT pg_sleep(0.001)")) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
  const int each = argc > 2 ? std::atoi(argv[2]) : 50;
  const int idle_ms = argc > 3 ? std::atoi(argv[3]) : 30000;

  test::TestDatabase t(test::TestDatabase::Schema::kPlain);
  database::PoolLimits limits;
  limits.idle_close_after = std::chrono::milliseconds(idle_ms);
  auto db = database::open(
      database::connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable"), limits);
  if (!db) {
    fmt::print(stderr, "{}\n", db.error().message());
    return 1;
  }
  std::atomic<int> failures{0};
  load(**db, threads, each, failures);  // warm-up round
  auto warm = (*db)->pool().stats();
  auto start = std::chrono::steady_clock::now();
  load(**db, threads, each, failures);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto after = (*db)->pool().stats();
  double statements = static_cast<double>(threads) * each;
  fmt::print(stderr, "threads={} statements/thread={} idle_close_after={}ms failures={}\n", threads, each, idle_ms,
             failures.load());
  fmt::print(stderr, "warm-up: sessions_opened={}  measured: sessions_opened={} ({:.1f} per 1000 statements), {:.0f} stmt/s\n",
             warm.sessions_opened, after.sessions_opened - warm.sessions_opened,
             1000.0 * static_cast<double>(after.sessions_opened - warm.sessions_opened) / statements,
             statements / secs);
  fmt::print(stderr, "pool: open={} idle={} in_use={} waiters={} acquire_timeouts={} statements_run={} failed={}\n", after.open,
             after.idle, after.in_use, after.waiters, after.acquire_timeouts, after.statements_run,
             after.statements_failed);
  return failures.load() == 0 ? 0 : 1;
}
