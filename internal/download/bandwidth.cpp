#include "internal/download/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "internal/download/ratelimit.h"

namespace loomcrest::download {

namespace {

// A slice is a hundredth of a second's worth, so a second sees at most 1 %
// more than the limit; at most 16 KiB, less than any engine's read buffer, so
// that every reader's turn is the same size.
constexpr int64_t kSlicesPerSecond = 100;
constexpr size_t kMaxSlice = 16 * 1024;

core::Duration TimeOf(size_t bytes, int64_t limit) {
  return core::Duration(std::llround(static_cast<double>(bytes) * 1e9 / static_cast<double>(limit)));
}

}  // namespace

BandwidthBudget::BandwidthBudget(std::shared_ptr<core::Clock> clock, int64_t bytes_per_sec)
    : clock_(std::move(clock)), limit_(std::max<int64_t>(bytes_per_sec, 0)) {}

void BandwidthBudget::SetLimit(int64_t bytes_per_sec) {
  bytes_per_sec = std::max<int64_t>(bytes_per_sec, 0);
  std::lock_guard lock(mu_);
  if (bytes_per_sec == limit_) {
    return;
  }
  limit_ = bytes_per_sec;
  ++generation_;
  next_ = clock_->Steady();
}

int64_t BandwidthBudget::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

BandwidthBudget::Slot BandwidthBudget::Reserve(size_t want) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) {
    return Slot{want, {}, generation_};
  }
  const auto slice = std::clamp<size_t>(static_cast<size_t>(limit_ / kSlicesPerSecond), 1, kMaxSlice);
  const size_t n = std::min(want, slice);
  const core::SteadyPoint start = std::max(next_, clock_->Steady());
  next_ = start + TimeOf(n, limit_);
  return Slot{n, start, generation_};
}

core::Result<size_t> BandwidthBudget::Take(const core::ContextPtr& ctx, size_t want) {
  if (want == 0) {
    return 0;
  }
  for (;;) {
    const Slot slot = Reserve(want);
    for (;;) {
      const core::SteadyPoint now = clock_->Steady();
      if (now >= slot.at) {
        return slot.bytes;
      }
      if (core::Error err = clock_->Sleep(ctx, std::min(slot.at - now, kBudgetRecheck))) {
        Unused(slot.bytes);
        return core::Fail(err);
      }
      std::lock_guard lock(mu_);
      if (generation_ != slot.generation) {
        break;  // the limit changed: this slot was planned for the old one
      }
    }
  }
}

void BandwidthBudget::Unused(size_t n) {
  std::lock_guard lock(mu_);
  if (limit_ > 0 && n > 0) {
    next_ -= TimeOf(n, limit_);
  }
}

core::ContextPtr WithBudget(const core::ContextPtr& parent, BandwidthBudgetPtr budget) {
  return core::WithValue(parent, std::string(kBandwidthBudgetKey), std::move(budget));
}

BandwidthBudgetPtr BudgetOf(const core::ContextPtr& ctx) {
  const auto* budget = ctx ? ctx->ValueAs<BandwidthBudgetPtr>(std::string(kBandwidthBudgetKey)) : nullptr;
  return budget ? *budget : nullptr;
}

BudgetReader::BudgetReader(core::ContextPtr ctx, Reader& r, BandwidthBudgetPtr budget)
    : ctx_(std::move(ctx)), r_(&r), budget_(std::move(budget)) {}

core::Result<size_t> BudgetReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return r_->Read(buf);
  }
  auto n = budget_->Take(ctx_, buf.size());
  if (!n) {
    return n;
  }
  auto got = r_->Read(buf.first(*n));
  budget_->Unused(got ? *n - *got : *n);
  return got;
}

std::unique_ptr<Reader> PacedReader(const core::ContextPtr& ctx, Reader& r, int64_t limit_bps,
                                    const std::shared_ptr<core::Clock>& clock) {
  if (BandwidthBudgetPtr budget = BudgetOf(ctx)) {
    return std::make_unique<BudgetReader>(ctx, r, std::move(budget));
  }
  if (limit_bps > 0) {
    return NewRateLimitedReader(ctx, r, limit_bps, clock);
  }
  return nullptr;
}

}  // namespace loomcrest::download
