// Cancellation context: parent/child cancellation, deadlines, a waitable done
// signal and wake-ups for blocked I/O.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace loomcrest::core {

// Err() of a context cancelled by its cancel function (or its parent's).
extern const Error ErrCanceled;
// Err() of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

class Context;

// Unregisters its callback on destruction. When the callback is running on
// another thread at that moment, the destructor waits for it to finish, so a
// callback may safely touch objects that outlive the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] bool Done() const { return done_.load(std::memory_order_acquire); }
  // Nil while live; ErrCanceled or ErrDeadlineExceeded once done.
  [[nodiscard]] Error Err() const;
  [[nodiscard]] std::optional<TimePoint> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or real time d passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;

  // Runs fn once when the context ends (at once, on this thread, if it has).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn);

  // Ends the context and its descendants with err (first call wins).
  void Cancel(const Error& err);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent,
                                                                   const std::shared_ptr<Clock>& clock,
                                                                   TimePoint deadline);
  friend class CancelRegistration;
  struct Token {};

 public:
  explicit Context(Token /*unused*/) {}

 private:
  void Unregister(uint64_t id);
  void LinkToParent(const ContextPtr& parent);

  ContextPtr parent_;
  std::optional<TimePoint> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;
  CancelRegistration parent_reg_;
  std::unique_ptr<Timer> timer_;
};

// A context that is never cancelled.
ContextPtr Background();
// A child that ends when cancel() is called or the parent ends.
std::pair<ContextPtr, std::function<void()>> WithCancel(const ContextPtr& parent);
// A child that also ends with ErrDeadlineExceeded at deadline on clock.
std::pair<ContextPtr, std::function<void()>> WithDeadline(const ContextPtr& parent, const std::shared_ptr<Clock>& clock,
                                                          TimePoint deadline);
std::pair<ContextPtr, std::function<void()>> WithTimeout(const ContextPtr& parent, const std::shared_ptr<Clock>& clock,
                                                         Duration timeout);

}  // namespace loomcrest::core
