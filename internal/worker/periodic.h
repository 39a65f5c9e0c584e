// When a periodic request is next due. A success schedules the next one a
// period later; a failure backs off from the period, doubling up to a cap.
// Both are timed from the attempt, so a service that keeps failing is asked
// at a bounded rate and never twice without a wait. Pure: the caller passes
// the time and does the request and the logging.
#pragma once

#include <cstdint>

#include "internal/core/clock.h"

namespace loomcrest::worker {

class Periodic {
 public:
  Periodic(core::Duration every, core::Duration max_backoff) : every_(every), max_backoff_(max_backoff) {}

  // True before the first attempt and once Next() has come.
  [[nodiscard]] bool Due(core::SteadyPoint now) const { return !attempted_ || now >= next_; }
  // The next attempt's time; meaningful after the first attempt.
  [[nodiscard]] core::SteadyPoint Next() const { return next_; }
  // Failed attempts since the last success.
  [[nodiscard]] int64_t Failures() const { return failures_; }
  // The wait after the last attempt.
  [[nodiscard]] core::Duration Wait() const { return wait_; }

  void Succeeded(core::SteadyPoint now);
  void Failed(core::SteadyPoint now);

 private:
  core::Duration every_;
  core::Duration max_backoff_;
  bool attempted_ = false;
  core::SteadyPoint next_{};
  core::Duration wait_{};
  int64_t failures_ = 0;
};

}  // namespace loomcrest::worker
