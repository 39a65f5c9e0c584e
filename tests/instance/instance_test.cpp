// The single-instance lock, shown with real second processes.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/instance/instance.h"
#include "tests/support/temp_dir.h"

// Checks that a named lock admits one holder at a time, with the test process and spawned helpers
// as rivals. Acquire yields either a lock, whose file then holds the holder's pid and a line feed,
// or an error. A helper in "hold" mode prints "ready" once it has the lock, so a test reads that
// line before it relies on the lock being taken. In "try" mode the exit status alone carries the
// result.
extern char** environ;

namespace loomcrest::instance {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;

// A running lock_helper with pipes to its standard input and output.
class Helper {
 public:
  Helper(const std::string& name, const char* mode) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child drops its copies of the four pipe ends once the dup2 actions above have put two of
    // them on 0 and 1. A leftover in[1] would keep the child's own input open, so CloseStdin would
    // never bring it end of file.
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      posix_spawn_file_actions_addclose(&fa, fd);
    }
    std::string path = LOCK_HELPER_PATH;
    char* argv[] = {path.data(), const_cast<char*>(name.c_str()), const_cast<char*>(mode), nullptr};
    // posix_spawn returns the error number itself, 0 for success. Passing environ lets the helper
    // find the lock file through the same variables as the test.
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the parent's copy of out[1] closed, ReadLine meets end of file when the child ends
    // instead of blocking.
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Helper() {
    CloseStdin();
    ::close(stdout_);
    // Still positive only when the child has not been reaped, since Wait resets it; a reaped pid
    // may already belong to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The first line the helper printed ("ready" once it holds the lock).
  std::string ReadLine() {
    std::string line;
    char c = 0;
    // Ends at a line feed, end of file or a read error, so a helper that dies early gives an empty
    // line and the "ready" check fails instead of hanging.
    while (::read(stdout_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  void CloseStdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }
  // Exit status, or 128 + signal.
  int Wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    // Call Wait once per child: waitpid would take -1 as any child. A SIGKILL death returns 128 +
    // 9 = 137.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Leaves pid_ set, so the child still has to be reaped with Wait or by the destructor.
  void Kill() { ::kill(pid_, SIGKILL); }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

class InstanceTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  [[nodiscard]] fs::path LockFile() const { return config_home_ / "loomcrest" / "loomcrest-gui.lock"; }
  static std::string OwnPid() { return std::to_string(::getpid()) + "\n"; }
};

TEST_F(InstanceTest, SecondProcessGetsAlreadyRunning) {
  auto lock = Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(lock->path(), LockFile().string());
  EXPECT_EQ(ReadFile(LockFile()), OwnPid());

  Helper second("loomcrest-gui", "try");
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(ReadFile(LockFile()), OwnPid()) << "the second process never writes the holder's file";

  ASSERT_TRUE(lock->Release().IsNil());
  Helper third("loomcrest-gui", "try");
  EXPECT_EQ(third.Wait(), 0);
}

TEST_F(InstanceTest, HeldByAnotherProcessThenFreedByItsEnd) {
  Helper first("loomcrest-gui", "hold");
  ASSERT_EQ(first.ReadLine(), "ready");
  EXPECT_EQ(ReadFile(LockFile()), std::to_string(first.pid()) + "\n");

  auto blocked = Acquire("loomcrest-gui");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ErrAlreadyRunning);
  EXPECT_EQ(blocked.error().Message(), "loomcrest-gui is already running");
  // A refused attempt must leave the holder's pid intact, so the file may not be truncated before
  // the lock is won.
  EXPECT_EQ(ReadFile(LockFile()), std::to_string(first.pid()) + "\n");

  first.CloseStdin();  // the holder releases and ends normally
  EXPECT_EQ(first.Wait(), 0);
  auto lock = Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(ReadFile(LockFile()), OwnPid());
}

TEST_F(InstanceTest, LockOfAKilledProcessDoesNotBlock) {
  Helper first("loomcrest-gui", "hold");
  ASSERT_EQ(first.ReadLine(), "ready");
  first.Kill();
  // Reaping comes before the next Acquire because kill only sends the signal; after waitpid the
  // process is gone and its lock with it.
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(LockFile())) << "the file stays behind";

  auto lock = Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  EXPECT_EQ(ReadFile(LockFile()), OwnPid());
}

TEST_F(InstanceTest, GarbageContentIsReplaced) {
  // The second text is longer than a pid line, so a write without truncation would leave a visible
  // tail. Each round's lock is released at the end of the loop body.
  for (const std::string& old : {std::string(), std::string("garbage\nfrom an earlier life 1234567890\n")}) {
    WriteFile(LockFile(), old);
    auto lock = Acquire("loomcrest-gui");
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_EQ(ReadFile(LockFile()), OwnPid());
  }
}

TEST_F(InstanceTest, AnyLockNameReportsTheSameError) {
  auto lock = Acquire("other");
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->path(), (config_home_ / "loomcrest" / "other.lock").string());
  Helper second("other", "try");
  EXPECT_EQ(second.Wait(), 3);
  // The same process opening the file again is refused as well: flock belongs to the open file.
  auto again = Acquire("other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ErrAlreadyRunning);
}

TEST_F(InstanceTest, ReleaseIsIdempotent) {
  auto lock = Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(Release(&*lock).IsNil());
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(Release(&*lock).IsNil());
  EXPECT_TRUE(Release(nullptr).IsNil());
  Lock empty;
  EXPECT_TRUE(empty.Release().IsNil());
  EXPECT_TRUE(fs::exists(LockFile())) << "the file is never deleted";
}

TEST_F(InstanceTest, MovedLockStaysHeldUntilItsOwnerEnds) {
  Lock outer;
  {
    auto lock = Acquire("loomcrest-gui");
    ASSERT_TRUE(lock.has_value());
    // The moved-from lock is destroyed at the end of this block and must not release what outer
    // now holds.
    outer = std::move(*lock);
  }
  EXPECT_TRUE(outer.held());
  EXPECT_EQ(Acquire("loomcrest-gui").error(), ErrAlreadyRunning);
  outer = Lock();  // assigning releases the old lock
  EXPECT_TRUE(Acquire("loomcrest-gui").has_value());
}

TEST_F(InstanceTest, FolderAndFilePermissions) {
  // With a zero umask the modes asked for at creation appear unreduced. Under 022, for example, a
  // folder made with 0777 would also show 0755 and pass.
  mode_t old = ::umask(0);
  auto lock = Acquire("loomcrest-gui");
  ::umask(old);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(fs::status(LockFile().parent_path()).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(LockFile()).permissions(), fs::perms(0600));
}

TEST_F(InstanceTest, FallsBackToTheWorkingDirectory) {
  env_.Unset("HOME");
  env_.Unset("XDG_CONFIG_HOME");
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_.path());
  auto path = DefaultLockPath("x");
  // Restored before the first ASSERT, which could otherwise return with the whole process still in
  // the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, "loomcrest/x.lock");
  EXPECT_TRUE(fs::is_directory(tmp_ / "loomcrest"));
}

TEST_F(InstanceTest, ErrorsWhenTheFolderOrFileCannotBeMade) {
  WriteFile(tmp_ / "plain-file", "x");
  env_.Set("XDG_CONFIG_HOME", (tmp_ / "plain-file").string());
  auto lock = Acquire("loomcrest-gui");
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().Message(), ::testing::StartsWith("create lock dir: mkdir "));
  EXPECT_FALSE(lock.error().Unwrap().IsNil()) << "the cause stays reachable";

  env_.Set("XDG_CONFIG_HOME", config_home_.string());
  fs::create_directories(LockFile());  // a folder where the file should be
  auto blocked = Acquire("loomcrest-gui");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().Message(), ::testing::StartsWith("open lock file: "));
}

}  // namespace
}  // namespace loomcrest::instance
