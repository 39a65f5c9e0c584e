#include "internal/worker/space_hold.h"

#include <algorithm>

#include "internal/core/format.h"
#include "internal/core/log.h"

namespace loomcrest::worker {

using core::Logf;

bool SpaceHold::Wait(const core::ContextPtr& ctx) {
  if (!out_of_space_.exchange(false)) {
    return true;
  }
  if (finished_.exchange(false)) {
    hold_ = {};
  }
  hold_ = hold_ == core::Duration::zero() ? kSpaceHoldFirst : std::min(hold_ * 2, kSpaceHoldMax);
  const core::Result<int64_t> at_start = free_(dir_);
  Logf("download folder full: next lease once {} MiB more are free, at the latest in {}", kSpaceFreed >> 20,
       core::FormatDuration(hold_));
  const core::SteadyPoint until = clock_->Steady() + hold_;
  for (core::Duration left = hold_; left > core::Duration::zero(); left = until - clock_->Steady()) {
    if (clock_->Sleep(ctx, std::min(left, kSpacePoll))) {
      return false;
    }
    const core::Result<int64_t> now = free_(dir_);
    if (at_start && now && *now - *at_start >= kSpaceFreed) {
      Logf("download folder has space again");
      return true;
    }
  }
  return true;
}

}  // namespace loomcrest::worker
