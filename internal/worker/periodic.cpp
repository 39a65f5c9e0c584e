/*
 * Moves the schedule on after an attempt.
 */
#include "internal/worker/periodic.h"

#include <algorithm>

namespace loomcrest::worker {

void Periodic::Succeeded(core::SteadyPoint now) {
  attempted_ = true;
  failures_ = 0;
  wait_ = every_;
  next_ = now + wait_;
}

void Periodic::Failed(core::SteadyPoint now) {
  attempted_ = true;
  // With a 30 s period and a 300 s cap, failures wait 30, 60, 120, 240, then 300 s.
  wait_ = failures_ == 0 ? every_ : std::min(wait_ * 2, max_backoff_);
  ++failures_;
  next_ = now + wait_;
}

}  // namespace loomcrest::worker
