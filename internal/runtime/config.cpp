#include "internal/runtime/config.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace loomcrest::runtime {

namespace {

int64_t CapSeconds(int64_t s) { return std::min(s, kMaxServiceSeconds); }

}  // namespace

core::Duration ServiceWait(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 1, kMaxServiceSeconds));
}

Config DefaultConfig() {
  Config c;
  c.PollIntervalSec = kDefaultPollIntervalSec;
  c.MaxParallelDownloads = kDefaultMaxParallelDownloads;
  c.BandwidthLimitKiBPerSec = kDefaultBandwidthLimitKiBPerSec;
  c.HeartbeatIntervalSec = kDefaultHeartbeatIntervalSec;
  c.HeartbeatExtendSec = kDefaultHeartbeatExtendSec;
  c.DedupeClaimTTLSec = kDefaultDedupeClaimTTLSec;
  return c;
}

Config WithDefaults(const Config& cfg) {
  Config out = DefaultConfig();
  if (!cfg.ClientName.empty()) {
    out.ClientName = cfg.ClientName;
  }
  if (cfg.PollIntervalSec > 0) {
    out.PollIntervalSec = CapSeconds(cfg.PollIntervalSec);
  }
  if (cfg.MaxParallelDownloads > 0) {
    out.MaxParallelDownloads = cfg.MaxParallelDownloads;
  }
  if (cfg.BandwidthLimitKiBPerSec >= 0) {
    out.BandwidthLimitKiBPerSec = cfg.BandwidthLimitKiBPerSec;
  }
  if (cfg.HeartbeatIntervalSec > 0) {
    out.HeartbeatIntervalSec = CapSeconds(cfg.HeartbeatIntervalSec);
  }
  if (cfg.HeartbeatExtendSec > 0) {
    out.HeartbeatExtendSec = CapSeconds(cfg.HeartbeatExtendSec);
  }
  if (cfg.DedupeClaimTTLSec > 0) {
    out.DedupeClaimTTLSec = CapSeconds(cfg.DedupeClaimTTLSec);
  }
  return out;
}

Config FromService(const api::RuntimeConfigResponse& s) {
  return WithDefaults(Config{
      .ClientName = s.ClientName,
      .PollIntervalSec = s.PollIntervalSec,
      .MaxParallelDownloads = s.MaxParallelDownloads,
      .BandwidthLimitKiBPerSec = s.BandwidthLimitKiBPerSec,
      .HeartbeatIntervalSec = s.HeartbeatIntervalSec,
      .HeartbeatExtendSec = s.HeartbeatExtendSec,
      .DedupeClaimTTLSec = s.DedupeClaimTTLSec,
  });
}

core::Duration HeartbeatInterval(const Config& cfg) {
  if (cfg.HeartbeatIntervalSec >= 1) {
    return ServiceWait(cfg.HeartbeatIntervalSec);
  }
  return std::chrono::seconds(kDefaultHeartbeatIntervalSec);
}

int64_t BandwidthLimitBytesPerSec(const Config& cfg) {
  if (cfg.BandwidthLimitKiBPerSec <= 0) {
    return 0;
  }
  // Saturate instead of overflowing on absurd limits.
  if (cfg.BandwidthLimitKiBPerSec > INT64_MAX / 1024) {
    return INT64_MAX;
  }
  return cfg.BandwidthLimitKiBPerSec * 1024;
}

core::json::OJson ToJSON(const Config& cfg) {
  core::json::OJson o = core::json::OJson::object();
  if (!cfg.ClientName.empty()) {
    o[kClientNameKey] = cfg.ClientName;
  }
  o[kPollIntervalKey] = cfg.PollIntervalSec;
  o[kMaxParallelDownloadsKey] = cfg.MaxParallelDownloads;
  o[kBandwidthLimitKey] = cfg.BandwidthLimitKiBPerSec;
  o[kHeartbeatIntervalKey] = cfg.HeartbeatIntervalSec;
  o[kHeartbeatExtendKey] = cfg.HeartbeatExtendSec;
  o[kDedupeClaimTTLKey] = cfg.DedupeClaimTTLSec;
  return o;
}

}  // namespace loomcrest::runtime
