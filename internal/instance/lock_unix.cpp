/*
 * Wraps flock so that a lock held elsewhere is a plain false, and other failures carry the
 * system's message.
 */
#include "internal/instance/lock_unix.h"

#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace loomcrest::instance {

core::Result<bool> LockFile(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    int e = errno;
    // A signal broke off the call, which says nothing about the lock.
    if (e == EINTR) {
      continue;
    }
    if (e == EWOULDBLOCK || e == EAGAIN) {
      return false;
    }
    return core::Fail(std::generic_category().message(e));
  }
}

core::Error UnlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) {
    return core::NewError(std::generic_category().message(errno));
  }
  return {};
}

}  // namespace loomcrest::instance
