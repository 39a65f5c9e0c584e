// One bandwidth limit shared by every running download, HTTP and DCC alike.
//
// Bytes pass in slices of about a hundredth of a second's worth. Slices are
// handed out on one schedule in the order they are asked for, so downloads
// that could go faster take turns and get equal parts, and no second sees
// more than the limit plus one slice. A changed limit reaches every waiting
// reader within kBudgetRecheck.
//
// The worker puts its budget into the run's context (WithBudget); the engines
// pace their reads through PacedReader, which prefers the context's budget to
// the fixed per-download limit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/reader.h"

namespace loomcrest::download {

// The longest a reader sleeps before it looks at the limit again.
inline constexpr core::Duration kBudgetRecheck = std::chrono::milliseconds(100);

class BandwidthBudget {
 public:
  // bytes_per_sec <= 0: unlimited.
  explicit BandwidthBudget(std::shared_ptr<core::Clock> clock, int64_t bytes_per_sec = 0);

  // Takes effect for every reader within kBudgetRecheck; <= 0: unlimited.
  void SetLimit(int64_t bytes_per_sec);
  [[nodiscard]] int64_t Limit() const;

  // Waits for the next slice and returns how many of want bytes may pass
  // (want itself when unlimited; 0 only when want is 0). Waits go through the
  // clock and end early with ctx's error.
  core::Result<size_t> Take(const core::ContextPtr& ctx, size_t want);
  // Gives back bytes of a slice that did not pass (a short or failed read).
  void Unused(size_t n);

 private:
  struct Slot {
    size_t bytes = 0;
    core::SteadyPoint at{};  // when the bytes may pass
    uint64_t generation = 0;
  };
  Slot Reserve(size_t want);

  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mu_;
  int64_t limit_;
  uint64_t generation_ = 0;   // counts limit changes; a slot of an older one is void
  core::SteadyPoint next_{};  // when the bytes handed out so far have passed at the limit
};
using BandwidthBudgetPtr = std::shared_ptr<BandwidthBudget>;

// Key of the context value holding a BandwidthBudgetPtr.
inline constexpr std::string_view kBandwidthBudgetKey = "loomcrest.bandwidth_budget";
core::ContextPtr WithBudget(const core::ContextPtr& parent, BandwidthBudgetPtr budget);
// The budget ctx carries, or null.
BandwidthBudgetPtr BudgetOf(const core::ContextPtr& ctx);

// Reads from r through budget, at most one slice per read.
class BudgetReader final : public Reader {
 public:
  BudgetReader(core::ContextPtr ctx, Reader& r, BandwidthBudgetPtr budget);
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  core::ContextPtr ctx_;
  Reader* r_;
  BandwidthBudgetPtr budget_;
};

// r paced by ctx's budget when it carries one, else by limit_bps; null when
// neither applies (read r directly). r must outlive the result.
std::unique_ptr<Reader> PacedReader(const core::ContextPtr& ctx, Reader& r, int64_t limit_bps,
                                    const std::shared_ptr<core::Clock>& clock);

}  // namespace loomcrest::download
