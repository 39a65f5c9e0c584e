// The fuzz build leaves out the clock and its timer threads (libc++ 16 has no
// std::jthread). Parsers never ask for the time; code that would is linked
// in beside them and ends the run if it is ever reached.
#include <cstdio>
#include <cstdlib>

#include "internal/core/clock.h"

namespace loomcrest::core {

std::shared_ptr<Clock> RealClock() {
  std::fputs("fuzz build: the real clock is not available\n", stderr);
  std::abort();
}

}  // namespace loomcrest::core
