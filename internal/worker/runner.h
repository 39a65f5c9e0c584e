// The job worker: leases jobs one at a time, plans each once, claims its
// de-duplication key, supervises its download (supervision.h) and reports
// every outcome (outcome.h, report.h) to the planning service.
//
// Typical use (the service's worker factory):
//
//   auto runner = std::make_shared<worker::Runner>(worker::RunnerOptions{
//       .API = api, .DLHTTP = dl_http, .ClientID = cfg.ClientID,
//       .DownloadDir = cfg.DownloadDir, .IRCNick = nick,
//       .RuntimeConfig = manager, .Observer = observer, .Stop = stop});
//   return [runner](const core::ContextPtr& ctx) { return runner->Run(ctx); };
//
// The service sets the run's StopSignal (stop_mode.h) before it cancels the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/download.h"
#include "internal/observe/observer.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/backoff.h"
#include "internal/worker/download_task.h"
#include "internal/worker/outcome.h"
#include "internal/worker/plan.h"
#include "internal/worker/report.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::worker {

struct RunnerOptions {
  api::ClientPtr API;                           // required: access to the service
  download::HTTPClientPtr DLHTTP;               // HTTP downloads only; null uses DefaultHTTPClient()
  std::string ClientID;                         // copied into claim, heartbeat and completion records
  std::string DownloadDir;                      // the download folder
  std::string IRCNick;                          // XDCC nick; empty lets the engine choose
  runtime::ConfigManagerPtr RuntimeConfig;      // required: the settings in force, refreshed by the runner
  std::shared_ptr<observe::Observer> Observer;  // optional; null reports nowhere
  std::shared_ptr<core::Clock> Clock;           // every wait and timestamp; null = RealClock()
  std::shared_ptr<const StopSignal> Stop;       // how the run was stopped; null reads as none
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

 private:
  // Leases once; nullopt to go on with the next pass, else Run's result.
  std::optional<core::Error> Pass(const core::ContextPtr& ctx, Backoff& backoff);
  // Handles one leased job; returns ErrClientRevoked or nil (other failures
  // are reported to the service and end only the job).
  core::Error HandleJob(const core::ContextPtr& ctx, const api::LeasedJob& job);
  // Claims plan's key: nullopt when claimed, else how the job ends;
  // ErrClientRevoked on revocation.
  core::Result<std::optional<Ending>> Claim(const core::ContextPtr& ctx, const JobPlan& plan, OutcomeFacts& facts);
  core::Error Download(const core::ContextPtr& ctx, const JobPlan& plan);

  RunnerOptions o_;
  std::shared_ptr<observe::Observer> obs_;
  std::shared_ptr<core::Clock> clock_;
  Reporter reporter_;
  // The current or last download; its thread is joined before the next one
  // starts and by the destructor.
  DownloadTask task_;
};

}  // namespace loomcrest::worker
