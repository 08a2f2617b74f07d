/*
 * Turns each statement report from the database layer into one count and one duration sample,
 * labelled with the statement's name. count_database_statements publishes a name-to-series cache
 * through an atomic pointer, then registers the free observe function, which loads that pointer
 * and passes the report on. Threads share the cache under a reader-writer lock; the figures are
 * updated outside it.
 */
#include "metrics/statement_metrics.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/statement_observer.hpp"

namespace nd::metrics {
namespace {

// Together with std::equal_to<> this lets find look up a string_view without building a
// std::string for each statement.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The series of each name, made on its first statement; afterwards a
// statement costs a shared lookup and two atomic updates.
class StatementSeries {
 public:
  explicit StatementSeries(Registry& registry)
      : count_(registry.counter("needledrop_db_statements_total", "SQL statements run, by statement name.",
                                {"statement"})),
        duration_(registry.histogram("needledrop_db_statement_duration_seconds",
                                     "Time of an SQL statement from when it was sent, by statement name.",
                                     {"statement"}, statement_buckets())) {}

  void observe(std::string_view name, double seconds) {
    Series s = find(name);
    s.count->inc();
    s.duration->observe(seconds);
  }

 private:
  struct Series {
    Counter* count;
    Histogram* duration;
  };

  Series find(std::string_view name) {
    {
      std::shared_lock lock(mu_);
      if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the name between the two locks; try_emplace then keeps its
    // entry. The null pointers are filled before the exclusive lock is released, so no reader sees
    // them.
    auto [it, added] = by_name_.try_emplace(std::string(name), Series{nullptr, nullptr});
    if (added) it->second = {&count_.with({std::string(name)}), &duration_.with({std::string(name)})};
    return it->second;
  }

  CounterFamily& count_;
  HistogramFamily& duration_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Series, TransparentHash, std::equal_to<>> by_name_;
};

std::atomic<StatementSeries*> current{nullptr};

void observe(std::string_view name, double seconds, bool) {
  if (StatementSeries* s = current.load(std::memory_order_acquire)) s->observe(name, seconds);
}

}  // namespace

std::vector<double> statement_buckets() {
  // Upper bounds: 0.003 s belongs to the 0.005 bucket, 12 s to the implied +Inf.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

void count_database_statements(Registry& registry) {
  // Kept for the life of the process: a statement on another thread may
  // still be using the previous one.
  current.store(new StatementSeries(registry), std::memory_order_release);
  database::set_statement_observer(&observe);
}

}  // namespace nd::metrics
