#include "internal/instance/instance.h"

namespace loomcrest::instance {
const core::Error ErrAlreadyRunning = core::NewError("loomcrest-gui is already running");
Lock::Lock(Lock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}
Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
Lock::~Lock() { Release(); }
core::Error Lock::Release() { return {}; }
core::Result<Lock> Acquire(std::string_view /*name*/) { return core::Fail("not implemented"); }
core::Error Release(Lock* lock) { return lock == nullptr ? core::Error() : lock->Release(); }
core::Result<std::string> DefaultLockPath(std::string_view /*name*/) { return core::Fail("not implemented"); }
}  // namespace loomcrest::instance
