#include "internal/download/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace loomcrest::download {

namespace {

// A slice is a hundredth of a second's worth, so a second sees at most 1 %
// more than the limit; at most 16 KiB, less than any engine's read buffer, so
// that every download's turn is the same size.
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

BandwidthBudget::Slot BandwidthBudget::Reserve(BandwidthShare& share, size_t want) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) {
    return Slot{want, {}, generation_};
  }
  const core::SteadyPoint now = clock_->Steady();
  if (share.turn_generation_ == generation_ && share.turn_ > now) {
    return Slot{0, share.turn_, generation_};  // another connection of the download holds its turn
  }
  const auto slice = std::clamp<size_t>(static_cast<size_t>(limit_ / kSlicesPerSecond), 1, kMaxSlice);
  const size_t n = std::min(want, slice);
  const core::SteadyPoint start = std::max(next_, now);
  next_ = start + TimeOf(n, limit_);
  share.turn_ = start;
  share.turn_generation_ = generation_;
  return Slot{n, start, generation_};
}

bool BandwidthBudget::Current(uint64_t generation) const {
  std::lock_guard lock(mu_);
  return generation == generation_;
}

void BandwidthBudget::Unused(size_t n) {
  std::lock_guard lock(mu_);
  if (limit_ > 0 && n > 0) {
    next_ -= TimeOf(n, limit_);
  }
}

BandwidthShare::BandwidthShare(BandwidthBudgetPtr budget) : budget_(std::move(budget)) {}

core::Result<size_t> BandwidthShare::Take(const core::ContextPtr& ctx, size_t want) {
  if (!budget_ || want == 0) {
    return want;
  }
  const std::shared_ptr<core::Clock>& clock = budget_->clock_;
  for (;;) {
    const BandwidthBudget::Slot slot = budget_->Reserve(*this, want);
    for (;;) {
      const core::SteadyPoint now = clock->Steady();
      if (now >= slot.at) {
        if (slot.bytes > 0) {
          return slot.bytes;
        }
        break;  // the download's turn came: ask for a slice
      }
      core::Error err = clock->Sleep(ctx, std::min(slot.at - now, kBudgetRecheck));
      waited_.fetch_add((clock->Steady() - now).count(), std::memory_order_relaxed);
      if (err) {
        budget_->Unused(slot.bytes);
        return core::Fail(err);
      }
      if (!budget_->Current(slot.generation)) {
        break;  // the limit changed: this slot was planned for the old one
      }
    }
  }
}

void BandwidthShare::Unused(size_t n) {
  if (budget_) {
    budget_->Unused(n);
  }
}

BudgetReader::BudgetReader(core::ContextPtr ctx, Reader& r, BandwidthShare& share)
    : ctx_(std::move(ctx)), r_(&r), share_(&share) {}

core::Result<size_t> BudgetReader::Read(std::span<char> buf) {
  if (buf.empty()) {
    return r_->Read(buf);
  }
  auto n = share_->Take(ctx_, buf.size());
  if (!n) {
    return n;
  }
  auto got = r_->Read(buf.first(*n));
  share_->Unused(got ? *n - *got : *n);
  return got;
}

}  // namespace loomcrest::download
