// Token-bucket bandwidth limiter. It starts with a full second's allowance,
// never lets more than one second's worth through in a burst, and paces the
// rest so the long-run rate stays at the limit. Time comes from a core::Clock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/reader.h"

namespace loomcrest::download {

// One user at a time; no locking.
class RateLimiter {
 public:
  // bytes_per_sec must be > 0.
  explicit RateLimiter(int64_t bytes_per_sec, std::shared_ptr<core::Clock> clock = core::RealClock());

  // Waits until at least one byte may pass and returns how many may pass now:
  // min(want, allowance), at least 1 (0 only when want is 0). Sleeps go
  // through the clock (at least 1 ms each) and end early with ctx's error.
  core::Result<size_t> Allow(const core::ContextPtr& ctx, size_t want);
  // Records n bytes that passed; the allowance never drops below 0.
  void Consume(size_t n);
  // Allow + Consume in slices until n bytes have passed (for a push-style
  // stream that already holds n bytes).
  core::Error Wait(const core::ContextPtr& ctx, size_t n);

  [[nodiscard]] int64_t BytesPerSec() const { return bytes_per_sec_; }
  [[nodiscard]] double allowance() const { return allowance_; }

 private:
  void refill();

  int64_t bytes_per_sec_;
  std::shared_ptr<core::Clock> clock_;
  double allowance_;
  core::TimePoint last_;
};

// Reads from r, at most the limiter's current allowance per read.
// r must outlive the reader; ctx ends its waits.
class RateLimitedReader final : public Reader {
 public:
  RateLimitedReader(core::ContextPtr ctx, Reader& r, int64_t bytes_per_sec,
                    std::shared_ptr<core::Clock> clock = core::RealClock());
  core::Result<size_t> Read(std::span<char> buf) override;
  RateLimiter& limiter() { return limiter_; }

 private:
  core::ContextPtr ctx_;
  Reader* r_;
  RateLimiter limiter_;
};

std::unique_ptr<RateLimitedReader> NewRateLimitedReader(core::ContextPtr ctx, Reader& r, int64_t bytes_per_sec,
                                                        std::shared_ptr<core::Clock> clock = core::RealClock());

}  // namespace loomcrest::download
