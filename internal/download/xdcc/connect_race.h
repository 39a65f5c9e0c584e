// Connecting to a host with several addresses as RFC 8305 ("happy eyeballs")
// describes: the addresses alternate between families, the next attempt
// starts kAttemptDelay after the previous one (at once when that one failed),
// the first connection wins and the others are cancelled. The race only
// decides; the caller owns the sockets and runs the attempts.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "internal/core/clock.h"

namespace loomcrest::download {

inline constexpr core::Duration kAttemptDelay = std::chrono::milliseconds(250);

// The order in which to try addresses of the given families (as resolved):
// the first address's family first, then alternating while both last.
std::vector<size_t> interleaveByFamily(const std::vector<int>& families);

class connectRace : public std::enable_shared_from_this<connectRace> {
 public:
  struct Hooks {
    std::function<void(size_t)> start;   // begin attempt i; Result(i, ...) follows
    std::function<void(size_t)> cancel;  // abandon attempt i (its Result may still come)
    // Hands a timer's callback (from the clock's thread) to the caller's event
    // loop, where Result runs too; a test may run it at once.
    std::function<void(std::function<void()>)> post;
  };

  // n attempts, one per address in the order to try.
  static std::shared_ptr<connectRace> Make(size_t n, std::shared_ptr<core::Clock> clock, Hooks hooks,
                                           core::Duration delay = kAttemptDelay);

  // Starts the first attempt.
  void Begin();
  // Attempt i ended: connected or failed.
  void Result(size_t i, bool connected);
  // Stops every running attempt and the timer.
  void Abort();

  // Every attempt has ended, or one won.
  [[nodiscard]] bool Done() const { return done_; }
  [[nodiscard]] std::optional<size_t> Winner() const { return winner_; }

 private:
  connectRace(size_t n, std::shared_ptr<core::Clock> clock, Hooks hooks, core::Duration delay)
      : n_(n), clock_(std::move(clock)), hooks_(std::move(hooks)), delay_(delay) {}
  void startNext();
  void finish(std::optional<size_t> winner);

  size_t n_;
  std::shared_ptr<core::Clock> clock_;
  Hooks hooks_;
  core::Duration delay_;
  size_t next_ = 0;
  std::set<size_t> running_;
  std::unique_ptr<core::Timer> timer_;
  uint64_t timer_gen_ = 0;  // a timer that fired after it was replaced does nothing
  bool done_ = false;
  std::optional<size_t> winner_;
};

}  // namespace loomcrest::download
