/*
 * Keeps one counter for each pair of service and outcome. The table of counter pointers is built
 * on first use, either by register_outside_call_metrics or by the first counted call. From then on
 * a call is counted by indexing the table with the two enum values.
 */
#include "metrics/outside_calls.hpp"

#include <array>
#include <string>

#include "metrics/registry.hpp"

namespace nd::metrics {
namespace {

// The order here must match OutsideService, and that of kOutcomes must match CallOutcome, because
// the enum values serve as indexes. A mismatch would count under the wrong label.
constexpr std::array<std::string_view, 3> kServices = {"marketplace", "scraper_service", "recommender"};
constexpr std::array<std::string_view, 3> kOutcomes = {"ok", "error_status", "failed"};

using Table = std::array<std::array<Counter*, kOutcomes.size()>, kServices.size()>;

// Every series made once, so counting takes no lock.
const Table& counters() {
  // A function-local static is initialised once, even when several threads arrive together.
  static const Table table = [] {
    auto& family = process_registry().counter("needledrop_outside_calls_total",
                                              "Calls to outside services, by service and outcome.",
                                              {"service", "outcome"});
    Table t{};
    for (std::size_t s = 0; s < kServices.size(); ++s) {
      for (std::size_t o = 0; o < kOutcomes.size(); ++o) {
        t[s][o] = &family.with({std::string(kServices[s]), std::string(kOutcomes[o])});
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

CallOutcome call_outcome(long status) {
  // 0 is failed, 204 is ok and 302 is error_status.
  if (status == 0) return CallOutcome::failed;
  return status >= 200 && status < 300 ? CallOutcome::ok : CallOutcome::error_status;
}

void count_outside_call(OutsideService service, CallOutcome outcome) {
  counters()[static_cast<std::size_t>(service)][static_cast<std::size_t>(outcome)]->inc();
}

void register_outside_call_metrics() { (void)counters(); }

}  // namespace nd::metrics
