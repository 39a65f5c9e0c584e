// The supervision of one planned download: the engine runs on the task's
// thread while the worker's thread samples its progress every 250 ms for the
// view, sends a heartbeat at the heartbeat interval, acts on the service's
// answers and reports how the download ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/observe/observer.h"
#include "internal/worker/download_task.h"
#include "internal/worker/plan.h"
#include "internal/worker/report.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::worker {

struct Supervision {
  api::ClientPtr API;
  std::string ClientID;                         // copied into the heartbeats
  std::shared_ptr<observe::Observer> Observer;  // required
  std::shared_ptr<core::Clock> Clock;           // required
  const Reporter* Reports = nullptr;            // required
  core::Duration HeartbeatEvery{};
  int64_t HeartbeatExtend = 0;        // seconds, sent with every heartbeat
  const StopRequest* Stop = nullptr;  // the run's stop mode; null reads as none
};

// Runs engine for plan on task and supervises it until it ends, the service
// cancels the job or settles the attempt, or ctx is cancelled. Returns
// ErrClientRevoked on revocation, also when ctx ends with it (another job
// saw the revocation: nothing is reported); otherwise the error that ended
// the download (nil after a reported success).
core::Error Supervise(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task, DownloadTask::Engine engine,
                      const Supervision& with);

}  // namespace loomcrest::worker
