/*
 * Carries a one-time end signal from parent contexts to children and to waiting threads. Each
 * child registers a callback with its parent, so Cancel on one context runs Cancel on its live
 * descendants, and a deadline is a clock timer that calls Cancel. A child owns its parent, while
 * the link callbacks and cancel functions hold weak references, so they do not keep a context
 * alive. The end state and the callbacks are guarded by mu_, which is never held while a callback
 * runs.
 */
#include "internal/core/context.h"

namespace loomcrest::core {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (id_ != 0) {
    if (auto c = ctx_.lock()) {
      c->Unregister(id_);
    }
    id_ = 0;
  }
  ctx_.reset();
}

Context::~Context() {
  parent_reg_.Reset();
  timer_.reset();
}

Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<TimePoint> Context::Deadline() const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->deadline_) {
      // The nearest deadline is also the earliest, because WithDeadline stores no deadline later
      // than its parent's.
      return c->deadline_;
    }
  }
  return std::nullopt;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return Done(); });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return Done(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Tested under the same lock that Cancel holds to set done_, so a callback is either queued
    // before the drain or run below, not lost.
    if (!Done()) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::Unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) {
    return;
  }
  // A callback that drops its own registration must not wait for itself; any other thread waits
  // until the callback has returned.
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_id_ != id; });
  }
}

void Context::Cancel(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (Done()) {
      return;
    }
    err_ = err;
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  // Keep this context alive while callbacks run (one may drop the last owner).
  auto self = weak_from_this().lock();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (callbacks_.empty()) {
        break;
      }
      auto it = callbacks_.begin();
      running_id_ = it->first;
      running_thread_ = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks_.erase(it);
    }
    fn();
    {
      std::lock_guard lock(mu_);
      running_id_ = 0;
    }
    cv_.notify_all();
  }
  Timer* timer = nullptr;
  {
    std::lock_guard lock(mu_);
    timer = timer_.get();
  }
  if (timer != nullptr) {
    timer->Stop();
  }
}

void Context::LinkToParent(const ContextPtr& parent) {
  parent_ = parent;
  Context* p = parent.get();
  std::weak_ptr<Context> weak = weak_from_this();
  // If the parent has already ended, this runs at once and the child starts out cancelled. p stays
  // valid because the child owns its parent.
  parent_reg_ = parent->OnCancel([weak, p] {
    if (auto c = weak.lock()) {
      c->Cancel(p->Err());
    }
  });
}

ContextPtr Background() {
  static const ContextPtr bg = std::make_shared<Context>(Context::Token{});
  return bg;
}

std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent) {
  auto c = std::make_shared<Context>(Context::Token{});
  c->LinkToParent(parent ? parent : Background());
  std::weak_ptr<Context> weak = c;
  return {c, [weak] {
            if (auto s = weak.lock()) {
              s->Cancel(ErrCanceled);
            }
          }};
}

std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, const std::shared_ptr<Clock>& clock,
                                                          TimePoint deadline) {
  auto c = std::make_shared<Context>(Context::Token{});
  auto base = parent ? parent : Background();
  auto pd = base->Deadline();
  c->deadline_ = (pd && *pd < deadline) ? *pd : deadline;
  c->LinkToParent(base);
  std::weak_ptr<Context> weak = c;
  // Uses the caller's deadline, not the capped one: with 10 s here and 5 s on the parent,
  // Deadline() reports the 5 s one and the parent link ends the child then. Measured once, so
  // later wall-clock changes do not move the timer.
  Duration left = deadline - clock->Now();
  if (left <= Duration::zero()) {
    c->Cancel(ErrDeadlineExceeded);
  } else if (!c->Done()) {
    auto timer = clock->AfterFunc(left, [weak] {
      if (auto s = weak.lock()) {
        s->Cancel(ErrDeadlineExceeded);
      }
    });
    // The timer may already be firing on another thread, where Cancel reads timer_ under this
    // lock.
    std::lock_guard lock(c->mu_);
    c->timer_ = std::move(timer);
  }
  return {c, [weak] {
            if (auto s = weak.lock()) {
              s->Cancel(ErrCanceled);
            }
          }};
}

std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, const std::shared_ptr<Clock>& clock,
                                                         Duration timeout) {
  TimePoint deadline = clock->Now() + timeout;
  return WithDeadline(parent, clock, deadline);
}

}  // namespace loomcrest::core
