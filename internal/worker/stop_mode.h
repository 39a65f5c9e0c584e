// How a run was stopped: whoever cancels a run sets its StopRequest first, and
// the worker reads it when it sees the cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace loomcrest::worker {

enum class StopMode : uint8_t {
  kNone,      // no stop was requested
  kPause,     // the user paused the run
  kShutdown,  // the program or the run is ending for good
};

// The stop mode of one run, shared by the service and the worker.
class StopRequest {
 public:
  void Set(StopMode mode) { mode_.store(mode, std::memory_order_release); }
  [[nodiscard]] StopMode Mode() const { return mode_.load(std::memory_order_acquire); }

 private:
  std::atomic<StopMode> mode_{StopMode::kNone};
};

using StopRequestPtr = std::shared_ptr<StopRequest>;

// The mode of s; kNone when s is null.
inline StopMode ModeOf(const StopRequest* s) { return s != nullptr ? s->Mode() : StopMode::kNone; }

}  // namespace loomcrest::worker
