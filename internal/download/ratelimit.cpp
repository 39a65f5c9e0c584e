/*
 * Paces reads by an allowance of bytes that grows with elapsed time and is capped at one second's
 * worth. Allow waits and grants but deducts nothing; the caller must report what really passed
 * through Consume, as Wait and the reader do.
 */
#include "internal/download/ratelimit.h"

#include <algorithm>
#include <chrono>

namespace loomcrest::download {

// A rate below 1 becomes 1, which keeps the division in Allow away from zero.
RateLimiter::RateLimiter(int64_t bytes_per_sec, std::shared_ptr<core::Clock> clock)
    : bytes_per_sec_(std::max<int64_t>(bytes_per_sec, 1)),
      clock_(std::move(clock)),
      allowance_(static_cast<double>(bytes_per_sec_)),
      last_(clock_->Now()) {}

void RateLimiter::refill() {
  core::TimePoint now = clock_->Now();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed > 0) {
    allowance_ += static_cast<double>(bytes_per_sec_) * elapsed;
  }
  // Moves even when the clock stepped back, so refilling resumes from the new time.
  last_ = now;
  allowance_ = std::min(allowance_, static_cast<double>(bytes_per_sec_));
}

core::Result<size_t> RateLimiter::Allow(const core::ContextPtr& ctx, size_t want) {
  if (want == 0) {
    return 0;
  }
  for (;;) {
    refill();
    if (allowance_ >= 1) {
      break;
    }
    // At 1000 bytes per second with 0.25 left, the missing 0.75 takes 750 µs, raised to 1 ms
    // below.
    auto wait = core::Duration(static_cast<int64_t>((1 - allowance_) / static_cast<double>(bytes_per_sec_) * 1e9));
    wait = std::max<core::Duration>(wait, std::chrono::milliseconds(1));
    if (core::Error err = clock_->Sleep(ctx, wait)) {
      return core::Fail(err);
    }
  }
  auto n = std::max<size_t>(static_cast<size_t>(allowance_), 1);
  return std::min(want, n);
}

void RateLimiter::Consume(size_t n) { allowance_ = std::max(0.0, allowance_ - static_cast<double>(n)); }

core::Error RateLimiter::Wait(const core::ContextPtr& ctx, size_t n) {
  while (n > 0) {
    auto k = Allow(ctx, n);
    if (!k) {
      return k.error();
    }
    Consume(*k);
    // At 1000 bytes per second and a full allowance, 2500 bytes pass as 1000 at once and the rest
    // over about 1.5 s.
    n -= *k;
  }
  return {};
}

RateLimitedReader::RateLimitedReader(core::ContextPtr ctx, Reader& r, int64_t bytes_per_sec,
                                     std::shared_ptr<core::Clock> clock)
    : ctx_(std::move(ctx)), r_(&r), limiter_(bytes_per_sec, std::move(clock)) {}

core::Result<size_t> RateLimitedReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return r_->Read(buf);
  }
  auto n = limiter_.Allow(ctx_, buf.size());
  if (!n) {
    return n;
  }
  auto got = r_->Read(buf.first(*n));
  if (got) {
    // A short read is charged only for the bytes it got, a failed one for nothing.
    limiter_.Consume(*got);
  }
  return got;
}

std::unique_ptr<RateLimitedReader> NewRateLimitedReader(core::ContextPtr ctx, Reader& r, int64_t bytes_per_sec,
                                                        std::shared_ptr<core::Clock> clock) {
  return std::make_unique<RateLimitedReader>(std::move(ctx), r, bytes_per_sec, std::move(clock));
}

}  // namespace loomcrest::download
