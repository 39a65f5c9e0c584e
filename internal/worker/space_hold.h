// The full-disk hold: after a download ended for want of space, no job is
// leased until kSpaceFreed more bytes are free in the download folder (looked
// at every kSpacePoll) or the hold has passed: kSpaceHoldFirst, doubling up to
// kSpaceHoldMax while no download finishes in between. A full disk then
// leaves the jobs waiting at the service instead of failing each one at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace loomcrest::worker {

inline constexpr int64_t kSpaceFreed = int64_t{16} << 20;
inline constexpr core::Duration kSpacePoll = std::chrono::seconds(2);
inline constexpr core::Duration kSpaceHoldFirst = std::chrono::seconds(30);
inline constexpr core::Duration kSpaceHoldMax = std::chrono::minutes(10);

class SpaceHold {
 public:
  using FreeSpaceFunc = std::function<core::Result<int64_t>(const std::string& dir)>;

  SpaceHold(std::string dir, FreeSpaceFunc free_space, std::shared_ptr<core::Clock> clock)
      : dir_(std::move(dir)), free_(std::move(free_space)), clock_(std::move(clock)) {}

  // Called by job threads when a download ends.
  void OutOfSpace() { out_of_space_ = true; }
  void Finished() { finished_ = true; }

  // On the poll loop before a lease: waits while a hold is due; false when
  // ctx ended meanwhile.
  bool Wait(const core::ContextPtr& ctx);
  // The length of the last hold; zero before any.
  [[nodiscard]] core::Duration Last() const { return hold_; }

 private:
  const std::string dir_;
  const FreeSpaceFunc free_;
  const std::shared_ptr<core::Clock> clock_;
  std::atomic<bool> out_of_space_{false};
  std::atomic<bool> finished_{false};
  core::Duration hold_{};  // poll loop only
};

}  // namespace loomcrest::worker
