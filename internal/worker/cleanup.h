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

// The sidecar as the clean-up reads it: only "url" matters.
struct partMeta {
  std::string URL;  // "url"
};

// Deletes, anywhere under root: partial files (*.part) older than ttl or
// without a usable sidecar (with their sidecar), and sidecars whose partial
// file is gone. ttl <= 0 means 7 days. A missing or blank root is no error;
// problems met during the walk are only logged.
core::Error CleanupPartialsTTL(std::string_view root, core::Duration ttl,
                               const std::shared_ptr<core::Clock>& clock = core::RealClock());

}  // namespace loomcrest::worker
