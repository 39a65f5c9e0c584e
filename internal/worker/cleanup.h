// Start-up clean-up of stale partial downloads in the download folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/error.h"

namespace loomcrest::worker {

// Default time-to-live of a partial file.
inline constexpr core::Duration kPartialTTL = std::chrono::hours(24 * 7);

// Deletes, anywhere under root, only what this program provably wrote: a
// partial file (*.part) whose sidecar is usable (download::SidecarUsable)
// once it is older than ttl, with its sidecar, unless a transfer holds it;
// a usable sidecar whose partial file is gone; and a temporary file of a
// sidecar write cut short, unless a transfer holds its D.part. Other files, links and
// names in other letter cases are left alone. ttl <= 0 means 7 days. A
// missing or blank root is no error; problems met during the walk are only
// logged.
core::Error CleanupPartialsTTL(std::string_view root, core::Duration ttl,
                               const std::shared_ptr<core::Clock>& clock = core::RealClock());

}  // namespace loomcrest::worker
