// The runtime settings' JSON keys and built-in defaults, written once. The
// local configuration uses the same defaults until the service sends its own.
#pragma once

#include <cstdint>
#include <string_view>

namespace loomcrest::runtime {

// Keys of the service's settings record (GET /api/client/v1/config).
inline constexpr std::string_view kClientNameKey = "client_name";
inline constexpr std::string_view kPollIntervalKey = "poll_interval_sec";
inline constexpr std::string_view kMaxParallelDownloadsKey = "max_parallel_downloads";
inline constexpr std::string_view kBandwidthLimitKey = "bandwidth_limit_kib_per_sec";
inline constexpr std::string_view kHeartbeatIntervalKey = "heartbeat_interval_sec";
inline constexpr std::string_view kHeartbeatExtendKey = "heartbeat_extend_sec";
inline constexpr std::string_view kDedupeClaimTTLKey = "dedupe_claim_ttl_sec";

// Defaults, used wherever a value is missing or out of range.
inline constexpr int64_t kDefaultPollIntervalSec = 60;
inline constexpr int64_t kDefaultMaxParallelDownloads = 1;
inline constexpr int64_t kDefaultBandwidthLimitKiBPerSec = 0;  // no limit
inline constexpr int64_t kDefaultHeartbeatIntervalSec = 20;
inline constexpr int64_t kDefaultHeartbeatExtendSec = 600;
inline constexpr int64_t kDefaultDedupeClaimTTLSec = 1800;

}  // namespace loomcrest::runtime
