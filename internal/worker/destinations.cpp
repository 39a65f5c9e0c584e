#include "internal/worker/destinations.h"

#include <utility>

namespace loomcrest::worker {

Destinations::Hold::~Hold() {
  if (set_ != nullptr) {
    set_->Release(dest_);
  }
}

std::optional<Destinations::Hold> Destinations::Acquire(const core::ContextPtr& ctx, const std::string& dest,
                                                        const std::function<void()>& busy) {
  // Notified under the lock, so a cancellation between the check and the wait is not lost.
  auto reg = ctx->OnCancel([this] {
    std::lock_guard lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (busy_.contains(dest) && busy) {
    busy();
  }
  freed_.wait(lock, [&] { return ctx->Done() || !busy_.contains(dest); });
  if (ctx->Done()) {
    return std::nullopt;
  }
  busy_.insert(dest);
  return Hold(this, dest);
}

void Destinations::Release(const std::string& dest) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(dest);
  }
  freed_.notify_all();
}

}  // namespace loomcrest::worker
