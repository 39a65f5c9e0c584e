#include "internal/download/http/connection_policy.h"

#include <algorithm>

#include "internal/download/http/span_plan.h"

namespace loomcrest::download {

connectionPolicy::connectionPolicy(int most) : most_(std::max(most, 1)) {
  if (most_ == 1) {
    done_ = true;
  }
}

void connectionPolicy::Refused() { done_ = true; }

policyDecision connectionPolicy::end(std::string why) {
  done_ = true;
  why_ = std::move(why);
  return {};
}

policyDecision connectionPolicy::grow(int64_t left) {
  if (target_ >= most_) {
    return end("");
  }
  // Each new connection takes half of a rest of at least two segments.
  if (left < 2 * kMinSegment) {
    return end("too little left to share");
  }
  const int from = target_;
  target_ = std::min(most_, target_ * 2);
  return {policyStep::add, target_ - from};
}

policyDecision connectionPolicy::Next(const policySample& s) {
  if (done_) {
    return {};
  }
  if (s.live < target_) {
    window_.reset();  // a connection is still coming up, or between spans
    return {};
  }
  if (!window_) {
    window_ = s;
    return {};
  }
  const core::Duration elapsed = s.now - window_->now;
  const bool enough = s.received - window_->received >= kProbeBytes * s.live;
  if (elapsed < kConnectionProbe || (!enough && elapsed < kProbeMost)) {
    return {};
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(s.received - window_->received) / seconds;
  const double waited = std::chrono::duration<double>(s.waited - window_->waited).count();
  window_ = s;  // the next window begins here (once all connections receive)
  if (waited >= kLimitHeld * seconds * s.live) {
    why_ = "the bandwidth limit held the rate";
    return {};  // another window, in case the limit changes
  }
  why_.clear();
  if (base_n_ > 0) {
    const double added = static_cast<double>(target_ - base_n_) / base_n_;
    if (rate < base_rate_ * (1 + kConnectionGain * added)) {
      if (!doubt_) {
        doubt_ = true;  // once more: one window can catch a pause of the server
        return {};
      }
      const int retire = target_ - base_n_;
      target_ = base_n_;
      end("another connection did not raise the rate");
      return {policyStep::retire, retire};
    }
  }
  doubt_ = false;
  base_n_ = target_;
  base_rate_ = rate;
  return grow(s.left);
}

}  // namespace loomcrest::download
