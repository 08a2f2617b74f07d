#pragma once
// Whether another thread of this process is blocked, as the kernel sees it:
// for tests that must act only once a thread waits inside a call (a lock,
// a condition) and have nothing else to observe.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace nd::test {

// True while the thread is asleep in the kernel (state S in /proc).
inline bool asleep(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto name_end = stat.rfind(')');  // the state follows the command name
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Waits until the thread is asleep, at most `limit`.
inline void wait_until_asleep(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!asleep(tid) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace nd::test
