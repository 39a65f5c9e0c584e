// Limits of the XDCC exchange that the configuration also names, without the
// engine's headers.
#pragma once

#include <chrono>
#include <cstdint>

namespace loomcrest::download {

// How long a request may wait in a busy bot's queue for its offer.
inline constexpr std::chrono::nanoseconds kDefaultXDCCQueueWait = std::chrono::hours(6);
inline constexpr int64_t kDefaultXDCCQueueWaitSeconds = 6 * 3600;

}  // namespace loomcrest::download
