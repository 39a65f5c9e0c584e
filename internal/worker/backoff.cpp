/*
 * Spaces out repeated attempts: a call advances the undisturbed delay kept in Backoff and returns
 * a jittered copy, so the jitter doesn't build up through later doublings.
 */
#include "internal/worker/backoff.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <random>

namespace loomcrest::worker {

RandomSource DefaultRandomSource() {
  struct Shared {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
    std::uniform_real_distribution<double> dist{0.0, 1.0};
  };
  // A returned source holds its own reference, so the generator outlives this static at program
  // exit.
  static const auto shared = std::make_shared<Shared>();
  return [s = shared] {
    std::lock_guard lock(s->mu);
    return s->dist(s->gen);
  };
}

core::Duration Backoff::Next() {
  using namespace std::chrono_literals;
  if (Initial == core::Duration::zero()) {
    Initial = 500ms;
  }
  if (Max == core::Duration::zero()) {
    Max = 30s;
  }
  if (Delay == core::Duration::zero()) {
    Delay = Initial;
  } else {
    Delay *= 2;
    if (Delay > Max) {
      Delay = Max;
    }
  }
  if (!Rand) {
    Rand = DefaultRandomSource();
  }
  double r = Rand();
  // The negated test also catches NaN, which then gives a factor of 1.0.
  if (!(r >= 0.0 && r < 1.0)) {  // a misbehaving source must not stretch the wait
    r = 0.5;
  }
  // A Delay of 30 s is returned as 24 s up to just under 36 s, so the result may exceed Max.
  const double factor = 0.8 + 0.4 * r;
  return core::Duration(static_cast<int64_t>(static_cast<double>(Delay.count()) * factor));
}

}  // namespace loomcrest::worker
