#pragma once
// Figures of this process read from /proc/self at scrape time: resident
// memory, open descriptors, threads and start time.

#include "metrics/registry.hpp"

namespace nd::metrics {

void write_process_metrics(TextWriter& w);

}  // namespace nd::metrics
