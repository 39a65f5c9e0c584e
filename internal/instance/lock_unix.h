// The locking call for Unix-like systems: BSD flock, whole file, no waiting.
#pragma once

#include "internal/core/error.h"

namespace loomcrest::instance {

// True when the exclusive lock was taken; false (no error) when another
// open file holds it (EWOULDBLOCK, which is EAGAIN on macOS and Linux).
core::Result<bool> LockFile(int fd);
core::Error UnlockFile(int fd);

}  // namespace loomcrest::instance
