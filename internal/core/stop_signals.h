// SIGINT and SIGTERM turned into one call on a thread of their own, so a
// program can pause its service and end in order instead of being killed.
// The handler only writes the signal's number into a pipe, which is safe in a
// signal handler; the watcher thread reads it. No signal is blocked, so
// programs started from here (a browser) inherit nothing unusual.
#pragma once

#include <functional>
#include <thread>

#include "internal/core/file.h"

namespace loomcrest::core {

class StopSignals {
 public:
  // Installs the handlers and starts the watcher; on_stop(signal) runs once,
  // on the watcher thread, at the first SIGINT or SIGTERM. One per process.
  explicit StopSignals(std::function<void(int)> on_stop);
  // Puts the default handlers back, wakes and joins the watcher.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  UniqueFd read_fd_;
  UniqueFd write_fd_;
  std::jthread watcher_;
};

}  // namespace loomcrest::core
