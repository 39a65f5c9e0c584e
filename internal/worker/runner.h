// The job worker: leases jobs one at a time, claims their de-duplication
// keys, supervises each download on a thread of its own with heartbeats, and
// reports every outcome to the planning service.
//
// Typical use (the service's worker factory):
//
//   auto runner = std::make_shared<worker::Runner>(worker::RunnerOptions{
//       .API = api, .DLHTTP = dl_http, .ClientID = cfg.ClientID,
//       .DownloadDir = cfg.DownloadDir, .IRCNick = nick,
//       .HeartbeatInterval = cfg.HeartbeatInterval,
//       .HeartbeatExtend = cfg.HeartbeatExtendSeconds,
//       .DedupeTTLSeconds = cfg.DedupeClaimTTLSeconds,
//       .RuntimeConfig = manager, .Observer = observer});
//   return [runner](const core::ContextPtr& ctx) { return runner->Run(ctx); };
//
// The run context may carry, under kStopModeGetterKey, a StopModeGetter that
// tells why the run was cancelled ("pause" or anything else = shutdown).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/download/download.h"
#include "internal/download/instruction.h"
#include "internal/download/progress.h"
#include "internal/observe/observer.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/backoff.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::download {
struct XDCCOptions;  // internal/download/xdcc.h
}  // namespace loomcrest::download

namespace loomcrest::worker {

// "client revoked or deleted by server": Run returns exactly this value (test
// with ==) when the service no longer accepts the client.
extern const core::Error ErrClientRevoked;

// Outcome statuses reported to the service.
inline constexpr std::string_view kStatusSuccess = "SUCCESS";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusRetryable = "RETRYABLE_ERROR";
inline constexpr std::string_view kStatusNotFoundYet = "NOT_FOUND_YET";
inline constexpr std::string_view kStatusCanceled = "CANCELED";

// The download engines, replaceable in tests; empty members use the real
// DownloadToFile and DownloadXDCCToFile. They run on the download thread.
using HTTPEngine = std::function<download::DownloadOutcome(
    const core::ContextPtr& ctx, const download::HTTPClientPtr& client, std::string_view url, std::string_view dest,
    int64_t expected_size, int64_t limit_bps, const download::ProgressPtr& progress)>;
using XDCCEngine = std::function<download::DownloadOutcome(const core::ContextPtr& ctx, std::string_view dest,
                                                           int64_t limit_bps, const download::ProgressPtr& progress,
                                                           const download::XDCCOptions& options)>;

struct RunnerOptions {
  api::ClientPtr API;              // required: access to the service
  download::HTTPClientPtr DLHTTP;  // HTTP downloads only; null uses DefaultHTTPClient()
  std::string ClientID;            // copied into claim, heartbeat and completion records
  std::string DownloadDir;         // the download folder
  std::string IRCNick;             // XDCC nick; empty lets the engine choose
  // Used only when RuntimeConfig is null.
  core::Duration HeartbeatInterval = std::chrono::seconds(runtime::kDefaultHeartbeatIntervalSec);
  int64_t HeartbeatExtend = runtime::kDefaultHeartbeatExtendSec;  // seconds
  int64_t DedupeTTLSeconds = runtime::kDefaultDedupeClaimTTLSec;
  runtime::ConfigManagerPtr RuntimeConfig;      // optional source of the server-driven settings
  std::shared_ptr<observe::Observer> Observer;  // optional; null reports nowhere
  std::shared_ptr<core::Clock> Clock;           // every wait and timestamp; null = RealClock()
  RandomSource Rand;                            // back-off jitter; empty = DefaultRandomSource()
  HTTPEngine HTTPDownload;                      // tests only
  XDCCEngine XDCCDownload;                      // tests only
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  // Waits for a download thread that is still ending after a cancellation
  // (its context is cancelled already, so the engine ends promptly).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Works jobs until ctx is cancelled (returns ctx's error) or the service
  // revokes the client (returns ErrClientRevoked). Call once per Runner.
  core::Error Run(const core::ContextPtr& ctx);

  // ---- steps of Run, used by the worker itself and its tests ----

  // The settings to use now: the holder's, or the local values.
  [[nodiscard]] runtime::Config currentRuntimeConfig() const;
  // Bytes per second of the settings' limit; 0 means no limit.
  [[nodiscard]] int64_t bandwidthLimitBytesPerSec() const;
  // The trimmed stop mode of the run context, "" when it carries no getter.
  [[nodiscard]] static std::string localStopMode(const core::ContextPtr& ctx);

  // Handles one leased job; returns ErrClientRevoked or nil (other failures
  // are reported to the service and end only the job).
  core::Error handleJob(const core::ContextPtr& ctx, const api::LeasedJob& job);
  // Runs one claimed download under supervision and reports its outcome.
  core::Error downloadWithHeartbeat(const core::ContextPtr& ctx, const api::LeasedJob& job, const std::string& dest,
                                    const std::string& display, const download::ParsedInstruction& parsed,
                                    const std::string& key);
  // One completion attempt; a 409 counts as done.
  core::Error complete(const core::ContextPtr& ctx, const api::LeasedJob& job, std::string_view status,
                       std::string_view error_text, const core::json::Json& data);
  // Up to three attempts, 0, 2 and 5 s apart.
  core::Error completeWithRetry(const core::ContextPtr& ctx, const api::LeasedJob& job, std::string_view status,
                                std::string_view error_text, const core::json::Json& data);

 private:
  class Supervision;

  RunnerOptions o_;
  std::shared_ptr<observe::Observer> obs_;
  std::shared_ptr<core::Clock> clock_;
  // The thread of the current or last download; joined before the next one
  // starts and by the destructor.
  std::jthread download_thread_;
};

}  // namespace loomcrest::worker
