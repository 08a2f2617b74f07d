/*
 * One detached thread takes the stop signals with sigwait() and decides under the Receiver's mutex
 * what each one means. If the main flow is waiting, the signal is handed over through the
 * condition variable; otherwise the process exits.
 */
#include "core/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace nd {
namespace {

struct Receiver {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // wait_for_stop_signal() is waiting for one
  int received = 0;
};

Receiver& receiver() {
  static Receiver r;  // never destroyed before the process ends
  return r;
}

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void receive_forever() {
  const sigset_t set = stop_set();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Receiver& r = receiver();
    std::lock_guard lock(r.mu);
    if (!r.waiting) {
      log::info("Received signal {}: exiting at once", sig);
      std::_Exit(128 + sig);
    }
    // Cleared so that a second signal, during the polite stop, takes the exit branch above.
    r.waiting = false;
    r.received = sig;
    r.cv.notify_all();
  }
}

}  // namespace

void catch_stop_signals() {
  const sigset_t set = stop_set();
  // Must come before the thread starts, which inherits this mask; sigwait() needs the signals
  // blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(receive_forever).detach();
}

int wait_for_stop_signal() {
  Receiver& r = receiver();
  std::unique_lock lock(r.mu);
  r.waiting = true;
  r.cv.wait(lock, [&r] { return r.received != 0; });
  return r.received;
}

}  // namespace nd
