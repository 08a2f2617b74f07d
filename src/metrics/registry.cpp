/*
 * Stores metric families and collectors and renders them as one text on request. A caller asks the
 * registry for a family by name, then the family for a series by label values, and may keep the
 * reference and update it directly. Both lookups create what they do not find. Each family guards
 * its list of series with its own mutex, and the registry guards its families and collectors with
 * another; scrape() takes the registry's first and then each family's in turn.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <stdexcept>

namespace nd::metrics {
namespace {

// The search is linear and runs under the lock, so callers on a busy path should look a series up
// once and keep the reference. The order of the values counts: {"a", "b"} and {"b", "a"} are two
// series.
template <class Series, class... Args>
Series& find_or_add(std::mutex& mu, std::deque<std::pair<std::vector<std::string>, Series>>& series,
                    std::size_t label_count, std::vector<std::string> values, Args&&... args) {
  // labels_for depends on this check when it indexes the label names by value position.
  if (values.size() != label_count) throw std::logic_error("metric series needs one value per label");
  std::lock_guard lock(mu);
  for (auto& [key, s] : series) {
    if (key == values) return s;
  }
  // Builds the series in place, since one that holds atomics cannot be copied or moved. Appending
  // to a deque leaves references to earlier elements valid.
  series.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(values)),
                      std::forward_as_tuple(std::forward<Args>(args)...));
  return series.back().second;
}

}  // namespace

// buckets_ is sized from bounds_, so bounds_ must be initialised first. The one bucket beyond the
// bounds takes values above the last of them.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1]) {
  // observe() does a binary search, which needs the bounds in ascending order.
  std::sort(bounds_.begin(), bounds_.end());
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // Finds the first bound not below the value, so a value equal to a bound falls in that bound's
  // bucket, as "le" demands. With the latency bounds, 0.01 goes to index 1, 0.03 to index 3 and 12
  // to index 11, the overflow bucket.
  auto bucket = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A compare-exchange loop: libc++ 16 (the fuzz build) has no atomic<double>::fetch_add.
  double sum = sum_.load(std::memory_order_relaxed);
  // A failed exchange loads the current total into sum, so the next try adds to the fresh value
  // and no update is lost.
  while (!sum_.compare_exchange_weak(sum, sum + value, std::memory_order_relaxed)) {
  }
}

// Returns the count of each bucket by itself, not cumulated. The buckets are read one by one, so
// an observation made meanwhile may or may not be included.
std::vector<std::uint64_t> Histogram::bucket_counts() const {
  std::vector<std::uint64_t> counts(bounds_.size() + 1);
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = buckets_[i].load(std::memory_order_relaxed);
  return counts;
}

std::vector<double> latency_buckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Labels Family::labels_for(const std::vector<std::string>& values) const {
  Labels labels;
  labels.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) labels.emplace_back(label_names_[i], values[i]);
  return labels;
}

template <class Series>
Series& SeriesFamily<Series>::with(std::vector<std::string> values) {
  return find_or_add(mu_, series_, label_names_.size(), std::move(values));
}

template <class Series>
void SeriesFamily<Series>::write(TextWriter& w) const {
  w.family(name_, help_, Series::kType);
  // Held for the whole loop, so with() cannot append a series while the list is being walked.
  std::lock_guard lock(mu_);
  for (const auto& [values, s] : series_) w.sample(name_, labels_for(values), static_cast<double>(s.value()));
}

// The member templates are defined in this source file, so a further series type needs its own
// instantiation here.
template class SeriesFamily<Counter>;
template class SeriesFamily<Gauge>;

Histogram& HistogramFamily::with(std::vector<std::string> values) {
  // bounds_ is passed as an lvalue, so each new histogram gets its own copy and the family keeps
  // the original for the next.
  return find_or_add(mu_, series_, label_names_.size(), std::move(values), bounds_);
}

void HistogramFamily::write(TextWriter& w) const {
  w.family(name_, help_, "histogram");
  const std::string bucket = name_ + "_bucket";
  std::lock_guard lock(mu_);
  for (const auto& [values, h] : series_) {
    Labels labels = labels_for(values);
    auto counts = h.bucket_counts();
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      // Exposed buckets are cumulative: counts of 2, 0 and 3 are written as 2, 2 and 5.
      running += counts[i];
      std::string le = i < h.bounds().size() ? format_value(h.bounds()[i]) : "+Inf";
      std::pair<std::string_view, std::string_view> extra{"le", le};
      w.sample(bucket, labels, static_cast<double>(running), &extra);
    }
    w.sample(name_ + "_sum", labels, h.sum());
    // Taken from the same running total as the "+Inf" bucket, so the two agree even when requests
    // are observed during the scrape.
    w.sample(name_ + "_count", labels, static_cast<double>(running));
  }
}

// Asking again for a known name returns the existing family and ignores the help, labels and
// bounds of the later call.
template <class F, class... Args>
F& Registry::family(std::string_view name, Args&&... args) {
  std::lock_guard lock(mu_);
  for (auto& f : families_) {
    if (f->name() == name) {
      // Catches a name used for two kinds of metric, such as a counter and then a gauge, before
      // the cast reference could be misused.
      auto* same = dynamic_cast<F*>(f.get());
      if (!same) throw std::logic_error("metric family registered with another type: " + std::string(name));
      return *same;
    }
  }
  // Each family is allocated on its own, so references handed out earlier survive the growth of
  // the list.
  families_.push_back(std::make_unique<F>(std::string(name), std::forward<Args>(args)...));
  return static_cast<F&>(*families_.back());
}

CounterFamily& Registry::counter(std::string_view name, std::string_view help, std::vector<std::string> label_names) {
  return family<CounterFamily>(name, std::string(help), std::move(label_names));
}

GaugeFamily& Registry::gauge(std::string_view name, std::string_view help, std::vector<std::string> label_names) {
  return family<GaugeFamily>(name, std::string(help), std::move(label_names));
}

HistogramFamily& Registry::histogram(std::string_view name, std::string_view help,
                                     std::vector<std::string> label_names, std::vector<double> bounds) {
  return family<HistogramFamily>(name, std::string(help), std::move(label_names), std::move(bounds));
}

void Registry::add_collector(Collector collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::scrape() const {
  TextWriter w;
  // Collectors run under this lock, so a collector must not register families or collectors with
  // the same registry.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->write(w);
  for (const auto& collect : collectors_) collect(w);
  return w.take();
}

Registry& process_registry() {
  // Built on first use and kept until the process exits, so what its collectors capture by value
  // lives as long.
  static Registry registry;
  return registry;
}

}  // namespace nd::metrics
