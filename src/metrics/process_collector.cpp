/*
 * Reads memory, descriptor, thread and start-time figures from Linux's /proc and writes them as
 * gauges. Each call reads the sources afresh and keeps nothing between calls. A source that cannot
 * be read contributes 0 instead of an error, so the rest of the scrape still goes out.
 */
#include "metrics/process_collector.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace nd::metrics {
namespace {

// The fields of /proc/self/stat after the command name (which may hold
// blanks), numbered as in proc(5) from field 3 on.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searches from the end because the command name may itself contain a closing parenthesis.
  auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

double field_number(const std::vector<std::string>& fields, std::size_t proc_index) {
  // Field 3 sits at index 0, so field 24 is at index 21. An index below 3 would wrap to a huge
  // number and give 0.
  std::size_t i = proc_index - 3;
  if (i >= fields.size()) return 0;
  try {
    return std::stod(fields[i]);
  } catch (const std::exception&) {
    return 0;
  }
}

double boot_time_seconds() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of the line, so that key is the first word of a line each time.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double open_descriptors() {
  std::error_code ec;
  double count = 0;
  // The count includes the descriptor that the iterator itself holds open on the directory. An
  // error ends the loop with the count so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

}  // namespace

void write_process_metrics(TextWriter& w) {
  auto fields = stat_fields();
  const double page_size = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The kernel gives this field in pages: 1000 pages of 4096 bytes make 4,096,000.
  w.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", field_number(fields, 24) * page_size);
  w.gauge("process_open_fds", "Open file descriptors.", open_descriptors());
  w.gauge("process_threads", "Threads of the process.", field_number(fields, 20));
  // Field 22 is in clock ticks since boot: at 100 ticks a second, 5000 ticks put the start 50
  // seconds after boot time.
  w.gauge("process_start_time_seconds", "Start time of the process since the epoch, in seconds.",
          boot_time_seconds() + field_number(fields, 22) / ticks);
}

}  // namespace nd::metrics
