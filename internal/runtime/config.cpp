#include "internal/runtime/config.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace loomcrest::runtime {

namespace {

// One row per number: its default, the least value kept and whether it counts
// seconds (cut to kMaxServiceSeconds).
struct NumberRule {
  int64_t RuntimeSettings::*member;
  int64_t fallback;
  int64_t min;
  bool seconds;
};

constexpr NumberRule kRules[] = {
    {&RuntimeSettings::PollIntervalSec, 60, 1, true},         {&RuntimeSettings::MaxParallelDownloads, 1, 1, false},
    {&RuntimeSettings::BandwidthLimitKiBPerSec, 0, 0, false},  // 0: no limit
    {&RuntimeSettings::HeartbeatIntervalSec, 20, 1, true},    {&RuntimeSettings::HeartbeatExtendSec, 600, 1, true},
    {&RuntimeSettings::DedupeClaimTTLSec, 1800, 1, true},
};

}  // namespace

core::Duration ServiceWait(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 1, kMaxServiceSeconds));
}

RuntimeSettings DefaultSettings() {
  RuntimeSettings s;
  for (const NumberRule& r : kRules) {
    s.*r.member = r.fallback;
  }
  return s;
}

RuntimeSettings WithDefaults(const RuntimeSettings& s) {
  RuntimeSettings out;
  out.ClientName = s.ClientName;
  for (const NumberRule& r : kRules) {
    const int64_t v = s.*r.member;
    out.*r.member = v < r.min ? r.fallback : r.seconds ? std::min(v, kMaxServiceSeconds) : v;
  }
  return out;
}

core::Duration HeartbeatInterval(const RuntimeSettings& s) { return ServiceWait(WithDefaults(s).HeartbeatIntervalSec); }

int64_t BandwidthLimitBytesPerSec(const RuntimeSettings& s) {
  if (s.BandwidthLimitKiBPerSec <= 0) {
    return 0;
  }
  // Saturate instead of overflowing on absurd limits.
  if (s.BandwidthLimitKiBPerSec > INT64_MAX / 1024) {
    return INT64_MAX;
  }
  return s.BandwidthLimitKiBPerSec * 1024;
}

}  // namespace loomcrest::runtime
