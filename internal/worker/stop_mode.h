// Why a run was cancelled: the run context may carry, under
// kStopModeGetterKey, a StopModeGetter that returns "pause" or another mode
// (shutdown).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace loomcrest::worker {

// Key of the run context value holding the stop-mode getter, and its type
// (the same as the service's: any_cast needs the exact type).
inline constexpr std::string_view kStopModeGetterKey = "loomcrest.stop_mode_getter";
using StopModeGetter = std::function<std::string()>;

// The trimmed stop mode of ctx, "" when it carries no getter.
std::string LocalStopMode(const core::ContextPtr& ctx);

}  // namespace loomcrest::worker
