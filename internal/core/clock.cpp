/*
 * Converts seconds to nanosecond durations without overflow and supplies two clocks, one on system
 * time and one that tests move by hand. Real timers go into one queue sorted by monotonic
 * deadline, which a single background thread drains; the fake clock keeps its own queue and fires
 * from the thread that moves time or adds an already due timer. In both, a mutex guards the queue
 * and is released around each callback, so a callback can start or stop timers. Stopping a timer
 * does not wait for a callback that has already begun.
 */
#include "internal/core/clock.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <thread>

#include "internal/core/context.h"

namespace loomcrest::core {

Duration SaturatingSeconds(int64_t seconds) {
  // Rounds down to 9223372036 whole seconds, so that value still converts exactly and 9223372037
  // becomes Duration::max().
  constexpr int64_t kMax = std::numeric_limits<Duration::rep>::max() / 1'000'000'000;
  if (seconds > kMax) {
    return Duration::max();
  }
  if (seconds < -kMax) {
    return Duration::min();
  }
  return std::chrono::seconds(seconds);
}

Duration SaturatingSeconds(double seconds) {
  if (std::isnan(seconds)) {
    return Duration::zero();
  }
  const double ns = seconds * 1e9;
  // 2^63 is exactly representable; anything at or above it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // Tested before the cast, because converting a double outside the integer's range is undefined
  // behaviour; 1e10 seconds gives 1e19 ns, above the limit, and infinity lands here too.
  if (ns >= kLimit) {
    return Duration::max();
  }
  if (ns <= -kLimit) {
    return Duration::min();
  }
  return Duration(static_cast<Duration::rep>(ns));
}

namespace {

// One background thread runs the callbacks of all real timers.
class TimerService {
 public:
  struct Entry {
    std::function<void()> fn;
    bool stopped = false;
  };

  TimerService() : thread_([this](const std::stop_token& st) { Loop(st); }) {}
  ~TimerService() {
    {
      std::lock_guard lock(mu_);
      // Set under mu_ so the loop cannot miss it between its test and its wait. Callbacks still
      // queued are dropped, since the loop tests this flag before taking the next entry.
      stopping_ = true;
    }
    cv_.notify_all();
  }

  std::shared_ptr<Entry> Add(std::chrono::steady_clock::time_point at, std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lock(mu_);
      queue_.emplace(at, e);
    }
    // The new entry may be due before the one the loop is waiting for, so the loop must look at
    // the front again.
    cv_.notify_all();
    return e;
  }

  bool Stop(const std::shared_ptr<Entry>& e) {
    std::lock_guard lock(mu_);
    if (e->stopped) {
      return false;
    }
    e->stopped = true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second == e) {
        queue_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Loop(const std::stop_token& /*st*/) {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        // A copy: Stop may erase the entry (and its key) while this waits.
        const auto at = it->first;
        cv_.wait_until(lock, at);
        continue;
      }
      auto e = it->second;
      queue_.erase(it);
      // Marked while still locked, so a later Stop returns false instead of claiming it prevented
      // the call.
      e->stopped = true;
      auto fn = std::move(e->fn);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> queue_;
  std::jthread thread_;  // last: joined before the members above go away
};

TimerService& Timers() {
  static TimerService service;
  return service;
}

class RealTimer final : public Timer {
 public:
  explicit RealTimer(std::shared_ptr<TimerService::Entry> e) : e_(std::move(e)) {}
  ~RealTimer() override { Stop(); }
  bool Stop() override { return Timers().Stop(e_); }

 private:
  std::shared_ptr<TimerService::Entry> e_;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }
  SteadyPoint Steady() override { return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now()); }

  Error Sleep(const ContextPtr& ctx, Duration d) override {
    if (ctx && ctx->Done()) {
      return ctx->Err();
    }
    if (d <= Duration::zero()) {
      return {};
    }
    if (!ctx) {
      std::this_thread::sleep_for(d);
      return {};
    }
    if (ctx->WaitFor(d)) {
      return ctx->Err();
    }
    return {};
  }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto at = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return std::make_unique<RealTimer>(Timers().Add(at, std::move(fn)));
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---- FakeClock ----

struct FakeClock::TimerEntry {
  std::function<void()> fn;
  bool done = false;
};

// Holds a plain pointer to its clock, so the clock must outlive the timers it hands out: the
// destructor locks the clock's mutex through Stop.
class FakeClock::FakeTimer final : public Timer {
 public:
  FakeTimer(FakeClock* clock, std::shared_ptr<TimerEntry> e) : clock_(clock), e_(std::move(e)) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    std::lock_guard lock(clock_->mu_);
    if (e_->done) {
      return false;
    }
    e_->done = true;
    for (auto it = clock_->timers_.begin(); it != clock_->timers_.end(); ++it) {
      if (it->second == e_) {
        clock_->timers_.erase(it);
        break;
      }
    }
    clock_->cv_.notify_all();
    return true;
  }

 private:
  FakeClock* clock_;
  std::shared_ptr<TimerEntry> e_;
};

// The monotonic time starts at an arbitrary point unrelated to the wall time.
FakeClock::FakeClock(TimePoint start) : now_(start), steady_(std::chrono::hours(1000)) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::DefaultStart() {
  using namespace std::chrono;
  return sys_days{year{2024} / 10 / 1} + hours{10};
}

TimePoint FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

SteadyPoint FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

Error FakeClock::Sleep(const ContextPtr& ctx, Duration d) {
  if (ctx && ctx->Done()) {
    return ctx->Err();
  }
  std::unique_lock lock(mu_);
  // Recorded before the test of d, so zero and negative sleeps appear in Sleeps() too.
  sleeps_.push_back(d);
  if (d <= Duration::zero()) {
    return {};
  }
  const SteadyPoint until = steady_ + d;
  if (auto_advance_) {
    now_ += d;
    steady_ = until;
    FireDueLocked(lock);
    cv_.notify_all();
    return {};
  }
  CancelRegistration reg;
  if (ctx) {
    // OnCancel runs the callback at once when ctx has already ended, and the callback takes mu_,
    // so holding it here would deadlock. Time may move meanwhile; the wait below tests steady_
    // before blocking.
    lock.unlock();
    reg = ctx->OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
  }
  ++sleepers_;
  const auto deadline = deadlines_.insert(until);
  cv_.notify_all();
  cv_.wait(lock, [&] { return steady_ >= until || (ctx && ctx->Done()); });
  --sleepers_;
  deadlines_.erase(deadline);
  lock.unlock();
  // Reset waits for a cancel callback running on another thread, and that callback needs mu_,
  // hence the unlock first.
  reg.Reset();
  if (ctx && ctx->Done()) {
    return ctx->Err();
  }
  return {};
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  std::unique_lock lock(mu_);
  timers_.emplace(steady_ + d, e);
  // An already due timer fires on the calling thread before AfterFunc returns.
  if (d <= Duration::zero()) {
    FireDueLocked(lock);
  }
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, e);
}

// Requires lock to hold mu_, and holds it again on return, but releases it around each callback.
// The front of the queue is read afresh each round because callbacks may have added or removed
// timers.
void FakeClock::FireDueLocked(std::unique_lock<std::mutex>& lock) {
  while (!timers_.empty() && timers_.begin()->first <= steady_) {
    auto e = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (e->done) {
      continue;
    }
    e->done = true;
    auto fn = std::move(e->fn);
    lock.unlock();
    fn();
    lock.lock();
  }
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const SteadyPoint target = steady_ + d;
  // Step through timer deadlines so callbacks see the time they were due at.
  while (!timers_.empty() && timers_.begin()->first <= target) {
    // With timers due in 1 s and 3 s, Advance(5 s) moves 1 s, then 2 s, then the remaining 2 s
    // below. A timer that is already overdue does not move time back.
    if (const SteadyPoint due = timers_.begin()->first; due > steady_) {
      now_ += due - steady_;
      steady_ = due;
    }
    FireDueLocked(lock);
  }
  now_ += target - steady_;
  steady_ = target;
  cv_.notify_all();
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

size_t FakeClock::Waiters() {
  std::lock_guard lock(mu_);
  return sleepers_ + timers_.size();
}

bool FakeClock::WaitForWaiters(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return sleepers_ + timers_.size() >= n; });
}

bool FakeClock::WaitForBlocked(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] {
    // Deadlines equal to steady_ are excluded: at 2 s, sleepers due at 2 s and 5 s count as one,
    // even if the first has not yet woken.
    const auto ahead = static_cast<size_t>(std::distance(deadlines_.upper_bound(steady_), deadlines_.end()));
    return ahead + timers_.size() >= n;
  });
}

std::vector<Duration> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace loomcrest::core
