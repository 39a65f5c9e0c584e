// The settings the planning service controls while the client runs.
#pragma once

#include <cstdint>
#include <string>

#include "internal/api/records.h"
#include "internal/core/clock.h"
#include "internal/core/json.h"
#include "internal/runtime/settings.h"

namespace loomcrest::runtime {

// Server-driven settings; the JSON keys (settings.h) are those of the service's
// settings record.
struct Config {
  std::string ClientName;               // "client_name", left out when empty
  int64_t PollIntervalSec = 0;          // "poll_interval_sec": seconds between lease polls
  int64_t MaxParallelDownloads = 0;     // "max_parallel_downloads"
  int64_t BandwidthLimitKiBPerSec = 0;  // "bandwidth_limit_kib_per_sec": 0 = no limit
  int64_t HeartbeatIntervalSec = 0;     // "heartbeat_interval_sec"
  int64_t HeartbeatExtendSec = 0;       // "heartbeat_extend_sec"
  int64_t DedupeClaimTTLSec = 0;        // "dedupe_claim_ttl_sec"

  friend bool operator==(const Config&, const Config&) = default;
};

// Upper bound of every seconds value the service sends (poll interval,
// heartbeat interval and extension, claim lifetime, retry hints): one day.
inline constexpr int64_t kMaxServiceSeconds = 24 * 60 * 60;

// A wait the service asks for, in seconds, limited to 1 s..24 h.
core::Duration ServiceWait(int64_t seconds);

// Empty name and the kDefault values of settings.h.
Config DefaultConfig();

// A new record: each field of cfg where it is in range (name non-empty,
// bandwidth >= 0, every other number > 0), otherwise the default; the
// seconds fields are cut to kMaxServiceSeconds.
Config WithDefaults(const Config& cfg);

// The service's settings record as runtime settings, through WithDefaults.
Config FromService(const api::RuntimeConfigResponse& s);

// HeartbeatIntervalSec seconds (at most 24 h) when at least 1, otherwise the default.
core::Duration HeartbeatInterval(const Config& cfg);

// Bandwidth limit in bytes per second (KiB × 1024, saturating); 0 means no limit.
int64_t BandwidthLimitBytesPerSec(const Config& cfg);

core::json::OJson ToJSON(const Config& cfg);

}  // namespace loomcrest::runtime
