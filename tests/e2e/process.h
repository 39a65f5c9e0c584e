// A child process for the end-to-end tests: started with posix_spawn, its
// standard error (and output) written to a file, optionally fed through a
// pipe on standard input; reaped by a thread of its own so a test can wait for
// its exit with a time limit. The destructor kills it (by pid) if it still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loomcrest::e2e {

class Process {
 public:
  // argv[0] is the program path. The environment is the test's own. With
  // `out`, standard output goes there and only standard error to `log`.
  Process(std::vector<std::string> argv, const std::filesystem::path& log, bool stdin_pipe = false,
          const std::filesystem::path& out = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] int pid() const { return pid_; }
  void Signal(int sig);
  // Writes to the child's standard input (when started with stdin_pipe).
  bool WriteStdin(const std::string& text);
  // The wait status (as from waitpid) once the process ended within timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool Running();
  // Everything the process wrote so far.
  [[nodiscard]] std::string Log() const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::filesystem::path log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> status_;
  std::jthread reaper_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace loomcrest::e2e
