// Second process for the lock tests: lock_helper <name> try|hold.
//   try:  exit 0 when the lock was taken, 3 when already running, 4 on another error.
//   hold: take the lock, print "ready", hold it until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "internal/instance/instance.h"

int main(int argc, char** argv) {
  using loomcrest::instance::Acquire;
  using loomcrest::instance::ErrAlreadyRunning;
  if (argc != 3) {
    return 64;
  }
  auto lock = Acquire(argv[1]);
  if (!lock) {
    if (lock.error() == ErrAlreadyRunning) {
      std::fprintf(stderr, "%s\n", lock.error().Message().c_str());
      return 3;
    }
    std::fprintf(stderr, "error: %s\n", lock.error().Message().c_str());
    return 4;
  }
  if (std::strcmp(argv[2], "hold") == 0) {
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  return lock->Release().IsNil() ? 0 : 5;
}
