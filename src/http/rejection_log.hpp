#pragma once
// Process-log lines for requests and connections the server turns away
// under load: one line each, but at most one a second, so that a flood
// cannot flood the log too; the lines held back are counted in the next.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace nd::http {

class RejectionLog {
 public:
  void write(std::string_view what);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t held_back_ = 0;
};

}  // namespace nd::http
