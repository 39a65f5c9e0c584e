// The settings the planning service controls while the client runs: their
// defaults and range rules. The record and its JSON keys are the service's
// (api::RuntimeSettings).
#pragma once

#include <cstdint>

#include "internal/api/records.h"
#include "internal/core/clock.h"

namespace loomcrest::runtime {

using api::RuntimeSettings;

// Upper bound of every seconds value the service sends (poll interval,
// heartbeat interval and extension, claim lifetime, retry hints): one day.
inline constexpr int64_t kMaxServiceSeconds = 24 * 60 * 60;

// A wait the service asks for, in seconds, limited to 1 s..24 h.
core::Duration ServiceWait(int64_t seconds);

// Empty name, poll every 60 s, 1 download at a time, no bandwidth limit,
// heartbeat every 20 s extending the lease by 600 s, claims for 1800 s.
RuntimeSettings DefaultSettings();

// A new record: each field of s where it is in range (name non-empty,
// bandwidth >= 0, every other number > 0), otherwise the default; the
// seconds fields are cut to kMaxServiceSeconds.
RuntimeSettings WithDefaults(const RuntimeSettings& s);

// HeartbeatIntervalSec seconds (at most 24 h) when at least 1, otherwise the default.
core::Duration HeartbeatInterval(const RuntimeSettings& s);

// Bandwidth limit in bytes per second (KiB × 1024, saturating); 0 means no limit.
int64_t BandwidthLimitBytesPerSec(const RuntimeSettings& s);

}  // namespace loomcrest::runtime
