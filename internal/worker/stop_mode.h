// How a run was stopped: the service stores a getter for the run's stop mode
// in the run's context, and the worker reads it when it sees the cancellation.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"

namespace loomcrest::worker {

// Key of the run context value holding the StopModeGetter.
inline constexpr std::string_view kStopModeGetterKey = "loomcrest.stop_mode_getter";
// Returns the run's stop mode: "" while no stop was requested, else
// kStopModePause or kStopModeShutdown. Readers any_cast to exactly this type.
using StopModeGetter = std::function<std::string()>;

inline constexpr std::string_view kStopModePause = "pause";
inline constexpr std::string_view kStopModeShutdown = "shutdown";

// The trimmed stop mode of ctx, "" when it carries no getter.
std::string LocalStopMode(const core::ContextPtr& ctx);

}  // namespace loomcrest::worker
