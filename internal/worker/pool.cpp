#include "internal/worker/pool.h"

#include <utility>

#include "internal/worker/report.h"

namespace loomcrest::worker {

// CancelAll ends the context with its own error: the cancel function is not kept.
JobPool::JobPool(const core::ContextPtr& run_ctx) : ctx_(core::WithCancel(run_ctx).first) {}

JobPool::~JobPool() {
  CancelAll(core::ErrCanceled);
  WaitAll();
  std::vector<std::unique_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  slots.clear();  // joins the job threads and then their download threads
}

void JobPool::Start(Job job) {
  std::lock_guard lock(mu_);
  Slot* slot = nullptr;
  for (const auto& s : slots_) {
    if (!s->busy) {
      slot = s.get();
      break;
    }
  }
  if (slot == nullptr) {
    slots_.push_back(std::make_unique<Slot>());
    slot = slots_.back().get();
  }
  if (slot->thread.joinable()) {
    slot->thread.join();  // it has returned already: busy is cleared last
  }
  slot->busy = true;
  ++running_;
  slot->thread = std::jthread([this, slot, job = std::move(job)] {
    const core::Error err = job(ctx_, slot->task);
    Ended(err);
    std::lock_guard lock(mu_);
    slot->busy = false;
  });
}

void JobPool::Ended(const core::Error& err) {
  if (err == ErrClientRevoked) {
    CancelAll(ErrClientRevoked);
  }
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    --running_;
    wake = std::exchange(wake_, nullptr);
  }
  idle_.notify_all();
  if (wake) {
    wake();
  }
}

size_t JobPool::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

core::ContextPtr JobPool::NextEnd() {
  auto [wake, cancel] = core::WithCancel(ctx_);
  std::function<void()> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(wake_, cancel);
  }
  if (old) {
    old();
  }
  return wake;
}

void JobPool::CancelAll(const core::Error& err) {
  // The jobs context is ctx_ or the parent of a value-carrying ctx_; a
  // cancellation of ctx_ itself reaches the jobs either way.
  ctx_->Cancel(err);
}

void JobPool::WaitAll() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace loomcrest::worker
