#pragma once
// Counters, gauges and histograms with labels, and the scrape that writes
// them all. A series is created once (under the family's lock) and kept for
// the life of the process, so code on the request path holds a reference to
// it and updates it with one atomic operation, never a lookup or a lock.
// Figures that live elsewhere (pool sizes, process figures) are read at
// scrape time by collectors.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exposition.hpp"

namespace nd::metrics {

class Counter {
 public:
  static constexpr std::string_view kType = "counter";
  void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  static constexpr std::string_view kType = "gauge";
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Counts observations into buckets with the given upper bounds (ascending;
// +Inf is implied). Each bucket is stored alone and added up at scrape.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Per bucket, not cumulative; the last one is +Inf.
  std::vector<std::uint64_t> bucket_counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
  std::atomic<double> sum_{0.0};
};

// Request latencies in seconds, 5 ms to 10 s.
std::vector<double> latency_buckets();

class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}
  virtual ~Family() = default;
  virtual void write(TextWriter& w) const = 0;
  const std::string& name() const { return name_; }

 protected:
  Labels labels_for(const std::vector<std::string>& values) const;

  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
};

// A family of series of one kind, one per distinct set of label values.
template <class Series>
class SeriesFamily final : public Family {
 public:
  using Family::Family;
  // The series for these label values (one per label name), created on
  // first use. Keep the reference; do not call this per request.
  Series& with(std::vector<std::string> values);
  void write(TextWriter& w) const override;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::vector<std::string>, Series>> series_;
};

template <>
class SeriesFamily<Histogram> final : public Family {
 public:
  SeriesFamily(std::string name, std::string help, std::vector<std::string> label_names, std::vector<double> bounds)
      : Family(std::move(name), std::move(help), std::move(label_names)), bounds_(std::move(bounds)) {}
  Histogram& with(std::vector<std::string> values);
  void write(TextWriter& w) const override;

 private:
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::vector<std::string>, Histogram>> series_;
};

using CounterFamily = SeriesFamily<Counter>;
using GaugeFamily = SeriesFamily<Gauge>;
using HistogramFamily = SeriesFamily<Histogram>;

// Writes families at scrape time from figures kept elsewhere.
using Collector = std::function<void(TextWriter&)>;

class Registry {
 public:
  // Families live as long as the registry; asking again for a name returns
  // the same family (its help, labels and buckets are those of the first).
  CounterFamily& counter(std::string_view name, std::string_view help, std::vector<std::string> label_names = {});
  GaugeFamily& gauge(std::string_view name, std::string_view help, std::vector<std::string> label_names = {});
  HistogramFamily& histogram(std::string_view name, std::string_view help, std::vector<std::string> label_names,
                             std::vector<double> bounds);

  // Runs at every scrape, after the families, in the order added.
  void add_collector(Collector collector);

  // Every family and collector in the exposition format.
  std::string scrape() const;

 private:
  template <class F, class... Args>
  F& family(std::string_view name, Args&&... args);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<Collector> collectors_;
};

// The process's registry, which /metrics exposes.
Registry& process_registry();

}  // namespace nd::metrics
