// Injectable time: every wait and timer goes through a Clock so that tests can
// drive time with FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal/core/error.h"

namespace loomcrest::core {

using Duration = std::chrono::nanoseconds;
// A wall-clock instant: for stamping times, never for measuring intervals.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
// A monotonic instant: intervals, ticks and deadlines are measured on it.
using SteadyPoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// Whole seconds as a Duration, saturating at the ends of its range.
Duration SaturatingSeconds(int64_t seconds);
// Seconds with a fraction as a Duration, saturating; NaN gives zero.
Duration SaturatingSeconds(double seconds);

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
  // The wall clock; it may jump when the system time is set.
  [[nodiscard]] virtual TimePoint Now() = 0;
  // The monotonic clock; it only moves forward.
  [[nodiscard]] virtual SteadyPoint Steady() = 0;
  // Waits for d (measured on the monotonic clock). Returns nil, or the context's error when ctx ends first
  // (ctx may be null). A non-positive d returns at once.
  virtual Error Sleep(const ContextPtr& ctx, Duration d) = 0;
  // Runs fn on another thread after d. Destroying the Timer stops it.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The system clock; shared, never null.
std::shared_ptr<Clock> RealClock();

// A clock that moves only when told. Advance moves the wall and the monotonic
// time together; StepWall moves only the wall time, as a change of the system
// time would. Sleepers block until Advance passes their deadline (or their
// context ends); in auto-advance mode Sleep jumps time forward at once instead
// of blocking.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = DefaultStart());
  ~FakeClock() override;

  static TimePoint DefaultStart();

  [[nodiscard]] TimePoint Now() override;
  [[nodiscard]] SteadyPoint Steady() override;
  Error Sleep(const ContextPtr& ctx, Duration d) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, firing due timers in order and waking due sleepers.
  void Advance(Duration d);
  // Sets the wall time forward (d > 0) or back (d < 0); timers and sleepers
  // keep their monotonic deadlines.
  void StepWall(Duration d);
  void SetAutoAdvance(bool on);
  // Number of blocked sleepers plus pending timers.
  [[nodiscard]] size_t Waiters();
  // Blocks (real time) until at least n sleepers/timers wait; false on timeout.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5));
  // Like WaitForWaiters, but counts only sleepers whose deadline is still
  // ahead: after an Advance, those it woke count again only once they sleep
  // anew, so a test can step time and know every thread has caught up.
  bool WaitForBlocked(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5));
  // Every duration passed to Sleep, in call order.
  [[nodiscard]] std::vector<Duration> Sleeps();

 private:
  struct TimerEntry;
  class FakeTimer;
  void FireDueLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_;
  SteadyPoint steady_;
  bool auto_advance_ = false;
  size_t sleepers_ = 0;
  std::multiset<SteadyPoint> deadlines_;  // of the blocked sleepers
  std::multimap<SteadyPoint, std::shared_ptr<TimerEntry>> timers_;
  std::vector<Duration> sleeps_;
};

}  // namespace loomcrest::core
