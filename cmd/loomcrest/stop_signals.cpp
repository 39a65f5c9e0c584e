/*
 * Blocks the stop signals and takes them on one watcher thread, which hands the first to the
 * callback; the destructor sends that thread a wake signal to end its wait.
 */
#include "cmd/loomcrest/stop_signals.h"

#include <pthread.h>

namespace loomcrest::headless {
namespace {

// Sent by the destructor to end the watcher's wait.
constexpr int kWake = SIGUSR1;

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, kWake);
  // Left unblocked, SIGINT could end the process before sigwait took it.
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    pthread_kill(thread_.native_handle(), kWake);
    thread_.join();
  }
}

void StopSignals::Watch(std::function<void(int)> on_stop) {
  thread_ = std::jthread([this, on_stop = std::move(on_stop)] {
    int sig = 0;
    if (sigwait(&set_, &sig) == 0 && sig != kWake) {
      on_stop(sig);
    }
  });
}

}  // namespace loomcrest::headless
