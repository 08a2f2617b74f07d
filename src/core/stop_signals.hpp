#pragma once
// SIGTERM and SIGINT as the operator's request to stop. The signals are
// blocked in every thread and received by one thread of their own, so no
// work is interrupted by a handler.
//
//   int main() {
//     catch_stop_signals();            // first: threads inherit the block
//     ... start-up, start serving ...
//     int sig = wait_for_stop_signal();
//     ... polite stop ...
//   }
//
// Before wait_for_stop_signal() is called (start-up, which may wait at the
// console), and once it has returned (the polite stop), a stop signal ends
// the process at once with status 128 + its number.

namespace nd {

void catch_stop_signals();

// Waits for a stop signal and returns its number.
int wait_for_stop_signal();

}  // namespace nd
