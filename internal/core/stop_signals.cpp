#include "internal/core/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace loomcrest::core {
namespace {

// The pipe's write end for the handler; -1 when no StopSignals exists.
std::atomic<int> g_write_fd{-1};

// Written by the destructor to end the watcher; no signal has number 0.
constexpr unsigned char kWake = 0;

void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    (void)!write(fd, &byte, 1);
  }
  errno = saved;
}

void setHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_stop) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return;  // the default actions stay: a signal still ends the process
  }
  read_fd_ = UniqueFd(fds[0]);
  write_fd_ = UniqueFd(fds[1]);
  // A full pipe must never block the handler; one byte is enough anyway.
  fcntl(write_fd_.Get(), F_SETFL, fcntl(write_fd_.Get(), F_GETFL) | O_NONBLOCK);
  g_write_fd.store(write_fd_.Get());
  watcher_ = std::jthread([fd = read_fd_.Get(), on_stop = std::move(on_stop)] {
    bool stopped = false;
    for (;;) {
      unsigned char byte = kWake;
      const ssize_t n = read(fd, &byte, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || byte == kWake) {
        return;
      }
      if (!stopped) {
        stopped = true;
        on_stop(byte);
      }
    }
  });
  setHandler(SIGINT, onSignal);
  setHandler(SIGTERM, onSignal);
}

StopSignals::~StopSignals() {
  if (!read_fd_.Valid()) {
    return;
  }
  setHandler(SIGINT, SIG_DFL);
  setHandler(SIGTERM, SIG_DFL);
  g_write_fd.store(-1);
  const unsigned char wake = kWake;
  (void)!write(write_fd_.Get(), &wake, 1);
  watcher_.join();
}

}  // namespace loomcrest::core
