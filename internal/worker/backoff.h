// Delays between failed lease attempts: doubling from Initial up to Max, each
// handed out with ±20 % jitter.
#pragma once

#include <functional>

#include "internal/core/clock.h"

namespace loomcrest::worker {

// Uniformly random values in [0, 1). Must be callable from the worker's
// thread; the default one is safe to share.
using RandomSource = std::function<double()>;

// A process-wide source seeded from the system's entropy.
RandomSource DefaultRandomSource();

struct Backoff {
  core::Duration Initial{};  // first delay; 0 means 500 ms
  core::Duration Max{};      // bound of the undisturbed delay; 0 means 30 s
  core::Duration Delay{};    // last undisturbed delay; 0 before the first error and after Reset
  RandomSource Rand;         // jitter source; empty means DefaultRandomSource()

  // The next delay: Delay moves to Initial, or doubles up to Max, and is
  // returned multiplied by 0.8 + 0.4 × r, cut to whole nanoseconds.
  core::Duration Next();
  void Reset() { Delay = core::Duration::zero(); }
};

}  // namespace loomcrest::worker
