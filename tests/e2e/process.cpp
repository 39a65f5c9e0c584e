/*
 * Runs a child program with its output in files and reports how it ended. The constructor spawns
 * the child and starts a reaper thread, which alone calls waitpid and passes the status under mu_
 * to WaitExit and Running. Signal and the destructor ask Running before they use the pid.
 * Destruction kills a child that still runs, which lets the reaper finish and be joined.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace loomcrest::e2e {

Process::Process(std::vector<std::string> argv, const std::filesystem::path& log, bool stdin_pipe,
                 const std::filesystem::path& out)
    : log_(log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out.empty()) {
    // File actions run in the order they were added, so descriptor 2 is already the log when 1
    // becomes its copy.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  int pipe_fds[2] = {-1, -1};
  if (stdin_pipe && pipe2(pipe_fds, O_CLOEXEC) == 0) {
    // O_CLOEXEC closes both pipe ends in the child; the copy on descriptor 0 does not inherit that
    // flag and stays open.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) {
    args.push_back(a.data());
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (pipe_fds[0] >= 0) {
    close(pipe_fds[0]);
    stdin_fd_ = pipe_fds[1];
  }
  pid_ = pid;
  if (pid_ > 0) {
    reaper_ = std::jthread([this] {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      status_ = st;
      cv_.notify_all();
    });
  }
}

Process::~Process() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
  }
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
  }
  // The reaper ends once the child is gone.
}

void Process::Signal(int sig) {
  if (pid_ > 0 && Running()) {
    kill(pid_, sig);
  }
}

bool Process::WriteStdin(const std::string& text) {
  if (stdin_fd_ < 0) {
    return false;
  }
  return write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  // The predicate also covers a child that ended before the call; on timeout the result is
  // nullopt.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return status_.has_value(); });
  return status_;
}

bool Process::Running() {
  std::lock_guard lock(mu_);
  return !status_.has_value();
}

std::string Process::Log() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The result is -1 if
  // either call fails.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace loomcrest::e2e
