// SIGINT and SIGTERM taken by a thread of its own (sigwait), so the main
// thread can pause the service and end in order instead of being killed.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace loomcrest::headless {

class StopSignals {
 public:
  // Blocks the signals in the calling thread; construct it before any other
  // thread starts so that every thread inherits the mask.
  StopSignals();
  // Wakes and joins the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls on_stop(signal) once, on the watcher thread, at the first SIGINT or SIGTERM.
  void Watch(std::function<void(int)> on_stop);

 private:
  sigset_t set_{};
  std::jthread thread_;
};

}  // namespace loomcrest::headless
