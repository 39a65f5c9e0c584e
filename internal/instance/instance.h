// The single-instance lock: an advisory exclusive flock on
// <user config dir>/loomcrest/<name>.lock, dropped by the OS when the holder ends.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace loomcrest::instance {

// Returned by Acquire when another process holds the lock.
extern const core::Error ErrAlreadyRunning;

// A held lock. Movable, not copyable; the destructor releases it.
class Lock {
 public:
  Lock() = default;
  Lock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  // Unlocks and closes the file; safe to call more than once.
  core::Error Release();

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Takes the lock named `name` without waiting. The file then holds the
// process id and a line feed.
core::Result<Lock> Acquire(std::string_view name);

// Releases lock; a null lock is fine.
core::Error Release(Lock* lock);

// <user config dir>/loomcrest/<name>.lock ("./loomcrest/..." without one);
// creates the folder (0755). Error "create lock dir: %w".
core::Result<std::string> DefaultLockPath(std::string_view name);

}  // namespace loomcrest::instance
