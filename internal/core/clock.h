// Injectable time: every wait and timer goes through a Clock so that tests can
// drive time with FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/core/error.h"

namespace loomcrest::core {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// A pending callback; Stop prevents it from running if it has not started.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the call stopped the timer before it fired.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint Now() = 0;
  // Waits for d. Returns nil, or the context's error when ctx ends first
  // (ctx may be null). A non-positive d returns at once.
  virtual Error Sleep(const ContextPtr& ctx, Duration d) = 0;
  // Runs fn on another thread after d. Destroying the Timer stops it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The system clock; shared, never null.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told. Sleepers block until Advance passes their
// deadline (or their context ends); in auto-advance mode Sleep jumps time
// forward at once instead of blocking.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = DefaultStart());
  ~FakeClock() override;

  static TimePoint DefaultStart();

  [[nodiscard]] TimePoint Now() override;
  Error Sleep(const ContextPtr& ctx, Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, firing due timers in order and waking due sleepers.
  void Advance(Duration d);
  void SetAutoAdvance(bool on);
  // Number of blocked sleepers plus pending timers.
  [[nodiscard]] size_t Waiters();
  // Blocks (real time) until at least n sleepers/timers wait; false on timeout.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5));
  // Every duration passed to Sleep, in call order.
  [[nodiscard]] std::vector<Duration> Sleeps();

 private:
  struct TimerEntry;
  class FakeTimer;
  void FireDueLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  bool auto_advance_ = false;
  size_t sleepers_ = 0;
  std::multimap<TimePoint, std::shared_ptr<TimerEntry>> timers_;
  std::vector<Duration> sleeps_;
};

}  // namespace loomcrest::core
