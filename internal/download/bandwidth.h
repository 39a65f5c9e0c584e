// One bandwidth limit shared by every running download, HTTP and DCC alike.
//
// Bytes pass in slices of about a hundredth of a second's worth, handed out
// on one schedule in the order they are asked for, so no second sees more
// than the limit plus one slice. Each download takes its slices through a
// BandwidthShare of its own, which holds at most one slice on the schedule at
// a time: running downloads take turns and get equal parts, however many
// connections each uses, and the connections of one download share its part.
// A download that reads less leaves the rest to the others. A changed limit
// reaches every waiting reader within kBudgetRecheck.
//
// The worker owns one budget, sets its limit from the settings and passes it
// to the engines; each download reads through a BudgetReader on its share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/reader.h"

namespace loomcrest::download {

// The longest a reader sleeps before it looks at the limit again.
inline constexpr core::Duration kBudgetRecheck = std::chrono::milliseconds(100);

class BandwidthShare;

class BandwidthBudget {
 public:
  // bytes_per_sec <= 0: unlimited.
  explicit BandwidthBudget(std::shared_ptr<core::Clock> clock, int64_t bytes_per_sec = 0);

  // Takes effect for every reader within kBudgetRecheck; <= 0: unlimited.
  void SetLimit(int64_t bytes_per_sec);
  [[nodiscard]] int64_t Limit() const;

 private:
  friend class BandwidthShare;
  // bytes may pass at `at`; bytes 0: none reserved, the share's last slice
  // passes at `at`.
  struct Slot {
    size_t bytes = 0;
    core::SteadyPoint at{};
    uint64_t generation = 0;
  };
  Slot Reserve(BandwidthShare& share, size_t want);
  [[nodiscard]] bool Current(uint64_t generation) const;
  void Unused(size_t n);

  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mu_;
  int64_t limit_;
  uint64_t generation_ = 0;   // counts limit changes; a slot of an older one is void
  core::SteadyPoint next_{};  // when the bytes handed out so far have passed at the limit
};
using BandwidthBudgetPtr = std::shared_ptr<BandwidthBudget>;

// One download's part of a budget, shared by its connections.
class BandwidthShare {
 public:
  // budget null: unlimited.
  explicit BandwidthShare(BandwidthBudgetPtr budget);
  BandwidthShare(const BandwidthShare&) = delete;
  BandwidthShare& operator=(const BandwidthShare&) = delete;

  // Waits for this download's next slice and returns how many of want bytes
  // may pass (want itself when unlimited; 0 only when want is 0). Waits go
  // through the budget's clock and end early with ctx's error.
  core::Result<size_t> Take(const core::ContextPtr& ctx, size_t want);
  // Gives back bytes of a slice that did not pass (a short or failed read).
  void Unused(size_t n);
  // The time this share's readers have waited for their slices, summed.
  [[nodiscard]] core::Duration Waited() const { return core::Duration(waited_.load(std::memory_order_relaxed)); }

 private:
  friend class BandwidthBudget;
  BandwidthBudgetPtr budget_;
  // Guarded by the budget's mutex: when this download's last slice passes,
  // under the limit of generation turn_generation_.
  core::SteadyPoint turn_{};
  uint64_t turn_generation_ = 0;
  std::atomic<core::Duration::rep> waited_{0};
};

// Reads from r through share, at most one slice per read. r and share must
// outlive the reader.
class BudgetReader final : public Reader {
 public:
  BudgetReader(core::ContextPtr ctx, Reader& r, BandwidthShare& share);
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  core::ContextPtr ctx_;
  Reader* r_;
  BandwidthShare* share_;
};

}  // namespace loomcrest::download
