/*
 * Creates the shared progress record, or readies an existing one for a transfer from zero.
 */
#include "internal/download/progress.h"

namespace loomcrest::download {

ProgressPtr NewProgress(int64_t expected_size, const std::shared_ptr<core::Clock>& clock) {
  auto p = std::make_shared<Progress>();
  p->Expected.store(expected_size);
  p->Start.store(clock->Now());
  return p;
}

ProgressPtr RestartProgress(ProgressPtr p, int64_t expected_size, const std::shared_ptr<core::Clock>& clock) {
  if (!p) {
    return NewProgress(expected_size, clock);
  }
  p->Expected.store(expected_size);
  if (p->Start.load() == core::TimePoint{}) {
    p->Start.store(clock->Now());
  }
  // Received is left alone, so bytes fetched before the restart still count as network traffic.
  p->Downloaded.store(0);
  return p;
}

}  // namespace loomcrest::download
