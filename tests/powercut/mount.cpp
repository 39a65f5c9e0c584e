/*
 * Starts powercut_fs as a foreground child, waits until statfs sees a FUSE file system on the
 * mount point, and in the end stops the child and detaches what is still mounted. The constructor
 * does not report a failed start, so callers check Mounted() first. Commands and status pass
 * through the .powercut file at the mount root, opened anew for each call.
 */
#include "tests/powercut/mount.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace loomcrest::powercut {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr long kFuseMagic = 0x65735546;

bool IsFuse(const fs::path& dir) {
  struct statfs st {};
  return ::statfs(dir.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

// Listed in the mount table, even when its file system died and statfs fails.
bool IsMounted(const fs::path& dir) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device;
  std::string point;
  std::string rest;
  while (mounts >> device >> point && std::getline(mounts, rest)) {
    if (point == dir.string()) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> MissingFuse() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse (needs root or the fuse group)";
  if (::access(FUSERMOUNT_PATH, X_OK) != 0) return "no fusermount3 (Debian package fuse3)";
  return std::nullopt;
}

Mount::Mount(const fs::path& dir) : root_(dir / "mnt") {
  fs::create_directories(dir / "state" / "live");
  fs::create_directories(root_);
  process_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{POWERCUT_FS_PATH, (dir / "state").string(), root_.string(), "-f"}, dir / "fs.log");
  // The mount appears within milliseconds; the bound only ends a hung start.
  for (int i = 0; i < 2000 && process_->Running(); ++i) {
    if (IsFuse(root_)) {
      mounted_ = true;
      return;
    }
    // 2000 rounds of 5 ms give about 10 seconds. If the child exits earlier the loop ends at once,
    // and mounted_ stays false.
    std::this_thread::sleep_for(5ms);
  }
}

Mount::~Mount() {
  if (process_ && process_->started()) {
    // SIGTERM ends fuse_main, which unmounts; a lazy unmount catches the rest.
    process_->Signal(SIGTERM);
    if (!process_->WaitExit(30s)) {
      process_->Signal(SIGKILL);
      (void)process_->WaitExit(30s);
    }
  }
  if (IsMounted(root_)) {
    e2e::Process umount({FUSERMOUNT_PATH, "-uz", root_.string()}, root_.parent_path() / "umount.log");
    (void)umount.WaitExit(30s);
  }
}

bool Mount::Command(const std::string& command) {
  std::ofstream out(root_ / ".powercut");
  // The flush makes the write happen before good() is read; a command the file system rejects
  // fails that write and so gives false.
  out << command << std::flush;
  return out.good();
}

std::string Mount::Status() const {
  std::ifstream in(root_ / ".powercut");
  std::stringstream text;
  // Reads until end of file, because getattr reports size 0 for the control file.
  text << in.rdbuf();
  return text.str();
}

}  // namespace loomcrest::powercut
