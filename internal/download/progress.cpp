#include "internal/download/progress.h"

namespace loomcrest::download {

ProgressPtr NewProgress(int64_t expected_size, const std::shared_ptr<core::Clock>& clock) {
  auto p = std::make_shared<Progress>();
  p->Expected.store(expected_size);
  p->Start.store(clock->Now());
  return p;
}

}  // namespace loomcrest::download
