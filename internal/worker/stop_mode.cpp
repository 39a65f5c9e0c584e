#include "internal/worker/stop_mode.h"

#include "internal/core/format.h"

namespace loomcrest::worker {

std::string LocalStopMode(const core::ContextPtr& ctx) {
  if (!ctx) {
    return {};
  }
  const auto* getter = ctx->ValueAs<StopModeGetter>(std::string(kStopModeGetterKey));
  if (getter == nullptr || !*getter) {
    return {};
  }
  return core::TrimSpace((*getter)());
}

}  // namespace loomcrest::worker
