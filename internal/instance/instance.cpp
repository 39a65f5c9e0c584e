/*
 * Keeps a second process of the same name from running beside the first by means of a locked file.
 * Acquire finds the path, opens and locks the file, and only then writes to it; the descriptor
 * passes to a Lock, which unlocks and closes it. A descriptor of -1 marks a Lock that holds
 * nothing.
 */
#include "internal/instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/core/file.h"
#include "internal/core/path.h"
#include "internal/instance/lock_unix.h"

namespace loomcrest::instance {

const core::Error ErrAlreadyRunning = core::NewError("loomcrest-gui is already running");

// The source is left with -1, so its destructor does not close the descriptor a second time.
Lock::Lock(Lock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

Lock& Lock::operator=(Lock&& o) noexcept {
  // Without this test, assigning a Lock to itself would release it.
  if (this != &o) {
    (void)Release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Lock::~Lock() { (void)Release(); }

core::Error Lock::Release() {
  if (fd_ < 0) {
    return {};
  }
  (void)UnlockFile(fd_);
  // Cleared before the close, so a failed close is not tried again on a number that may by then
  // belong to another file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    return core::NewError(fmt::format("close {}: {}", path_, std::generic_category().message(errno)));
  }
  return {};
}

core::Error Release(Lock* lock) { return lock == nullptr ? core::Error() : lock->Release(); }

core::Result<std::string> DefaultLockPath(std::string_view name) {
  auto base = config::UserConfigDir();
  std::string root = (base && !base->empty()) ? *base : ".";
  std::string dir = core::path::Join({root, "loomcrest"});
  if (core::Error err = core::MkdirAll(dir); err) {
    return core::Fail(core::Errorf("create lock dir: {}", err));
  }
  return core::path::Join({dir, std::string(name) + ".lock"});
}

core::Result<Lock> Acquire(std::string_view name) {
  auto path = DefaultLockPath(name);
  if (!path) {
    return core::Fail(path.error());
  }
  // A flock lives as long as any copy of the descriptor; O_CLOEXEC keeps a program started by exec
  // from holding it on.
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return core::Fail(
        core::Errorf("open lock file: {}",
                     core::NewError(fmt::format("open {}: {}", *path, std::generic_category().message(errno)))));
  }
  auto locked = LockFile(fd);
  if (!locked) {
    ::close(fd);
    return core::Fail(locked.error());
  }
  if (!*locked) {
    ::close(fd);  // never touch the holder's file content
    return core::Fail(ErrAlreadyRunning);
  }
  // Emptied only under the lock: O_TRUNC at the open would wipe a running holder's process id.
  if (::ftruncate(fd, 0) == 0) {
    // Informational only; errors of writing and seeking are ignored.
    std::string pid = fmt::format("{}\n", ::getpid());
    (void)!::write(fd, pid.data(), pid.size());
    (void)::lseek(fd, 0, SEEK_SET);
  }
  return Lock(std::move(*path), fd);
}

}  // namespace loomcrest::instance
