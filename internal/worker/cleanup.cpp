#include "internal/worker/cleanup.h"

namespace loomcrest::worker {

core::Error CleanupPartialsTTL(std::string_view, core::Duration, const std::shared_ptr<core::Clock>&) { return {}; }

}  // namespace loomcrest::worker
