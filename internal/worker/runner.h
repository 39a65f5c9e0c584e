// The job worker: leases jobs while fewer than the service's
// "max_parallel_downloads" run (clamped to 1-16), and runs each on a thread
// of its own (pool.h): plans it once, claims its de-duplication key,
// supervises its download (supervision.h) and reports every outcome
// (outcome.h, report.h) to the planning service. All running downloads share
// one bandwidth budget (download/bandwidth.h).
//
// Typical use (the service's worker factory):
//
//   auto runner = std::make_shared<worker::Runner>(worker::RunnerOptions{
//       .API = api, .ClientID = cfg.ClientID, .DownloadDir = cfg.DownloadDir,
//       .Engine = engine, .RuntimeConfig = manager, .Observer = observer, .Stop = stop});
//   return [runner](const core::ContextPtr& ctx) { return runner->Run(ctx); };
//
// The service sets the run's StopRequest (stop_mode.h) before it cancels the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/download.h"
#include "internal/observe/observer.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/backoff.h"
#include "internal/worker/destinations.h"
#include "internal/worker/download_task.h"
#include "internal/worker/outcome.h"
#include "internal/worker/periodic.h"
#include "internal/worker/plan.h"
#include "internal/worker/pool.h"
#include "internal/worker/report.h"
#include "internal/worker/space_hold.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::worker {

struct RunnerOptions {
  api::ClientPtr API;                           // required: access to the service
  std::string ClientID;                         // copied into claim, heartbeat and completion records
  std::string DownloadDir;                      // the download folder
  std::shared_ptr<DownloadEngine> Engine;       // required: runs the downloads (NewDownloadEngine)
  runtime::ConfigManagerPtr RuntimeConfig;      // required: the settings in force, refreshed by the runner
  std::shared_ptr<observe::Observer> Observer;  // optional; null reports nowhere
  std::shared_ptr<core::Clock> Clock;           // every wait and timestamp; null = RealClock()
  std::shared_ptr<const StopRequest> Stop;      // how the run was stopped; null reads as none
  RandomSource Rand;                            // back-off jitter; empty = DefaultRandomSource()
  // The free bytes of the download folder; empty = core::FreeBytes.
  std::function<core::Result<int64_t>(const std::string& dir)> FreeSpace;
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  // Waits for download threads that are still ending after a cancellation
  // (their context is cancelled already, so the engines end promptly).
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Works jobs until ctx is cancelled (returns ctx's error) or the service
  // revokes the client (returns ErrClientRevoked). Either way every running
  // job has stopped (and made its stop report) when Run returns. Call once
  // per Runner.
  core::Error Run(const core::ContextPtr& ctx);

 private:
  core::Error Loop(const core::ContextPtr& ctx);
  // The current parallel limit, clamped to 1..kMaxParallelDownloads.
  size_t Parallel();
  // The one place the settings are refreshed: when due (30 s after the last
  // success, backing off to 5 min while the service fails).
  void RefreshIfDue(const core::ContextPtr& ctx);
  // Leases once; nullopt to go on with the next pass, else Run's result.
  std::optional<core::Error> Pass(const core::ContextPtr& ctx, Backoff& backoff);
  // Handles one leased job; returns ErrClientRevoked or nil (other failures
  // are reported to the service and end only the job).
  core::Error HandleJob(const core::ContextPtr& ctx, const api::LeasedJob& job, DownloadTask& task);
  // The part of a job from its claim to its report, holding its destination.
  core::Error ClaimAndDownload(const core::ContextPtr& ctx, const JobPlan& plan, OutcomeFacts& facts,
                               DownloadTask& task);
  // Reports an ending decided before the download; a stop meanwhile turns
  // it into the stop report. Only a revocation is passed on.
  core::Error Finish(const core::ContextPtr& ctx, const Attempt& attempt, Ending ending, const OutcomeFacts& facts);
  // Claims plan's key: nullopt when claimed, else how the job ends;
  // ErrClientRevoked on revocation.
  core::Result<std::optional<Ending>> Claim(const core::ContextPtr& ctx, const JobPlan& plan, OutcomeFacts& facts);
  core::Error Download(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task);

  RunnerOptions o_;
  std::shared_ptr<observe::Observer> obs_;
  std::shared_ptr<core::Clock> clock_;
  Reporter reporter_;
  // Shared by every running download, each in its own equal part; its limit
  // is set from the settings at the start and after each refresh.
  download::BandwidthBudgetPtr budget_;
  Periodic refresh_;          // poll loop only
  int64_t clamp_logged_ = 0;  // the last out-of-range limit that was logged
  std::unique_ptr<SpaceHold> hold_;
  Destinations destinations_;
  // The running jobs; made by Run, destroyed (and joined) with the Runner.
  std::unique_ptr<JobPool> pool_;
};

}  // namespace loomcrest::worker
