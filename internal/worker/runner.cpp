/*
 * Leases jobs on the calling thread and works each one on a pool thread. Run removes old partial
 * files, sets the bandwidth limit and enters Loop, which waits for a free place and for disk space
 * before Pass leases a job. HandleJob then plans it, claims its key, waits for its destination and
 * downloads; endings decided before the download go out through Finish. A revocation seen by Pass
 * or by a job cancels the jobs context and so ends the loop as well, while other failures end just
 * their own job.
 */
#include "internal/worker/runner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/download/errors.h"
#include "internal/download/partfile.h"
#include "internal/worker/cleanup.h"
#include "internal/worker/supervision.h"

namespace loomcrest::worker {

using namespace std::chrono_literals;
using core::Error;
using core::Logf;
using core::Quote;
using core::json::Json;

namespace {
constexpr core::Duration kSettingsRefreshEvery = 30s;
constexpr core::Duration kSettingsRefreshMax = 5min;

// The ending of a job stopped before its download began.
Ending StopEnding(StopMode mode) { return mode == StopMode::kPause ? Ending::kPaused : Ending::kShutdown; }

// Whether a download that ended with err calls for the full-disk hold. A file
// too large for the folder ends only its own job, unless the folder is
// nearly full as well.
bool folderFull(const Error& err, const RunnerOptions& o) {
  if (core::Is(err, download::ErrInsufficientSpace)) {
    const core::Result<int64_t> free = o.FreeSpace(o.DownloadDir);
    // When the free space cannot be read the answer is false, so one oversized file does not stop
    // leasing on a guess.
    return free && *free < kSpaceFreed;
  }
  return core::IsNoSpace(err);
}
}  // namespace

// Members are initialised in declaration order, so obs_ and clock_ are ready when reporter_ and
// budget_ copy them. Use these two afterwards, as the pointers in o_ may still be null.
Runner::Runner(RunnerOptions options)
    : o_(std::move(options)),
      obs_(o_.Observer ? o_.Observer : std::make_shared<observe::NopObserver>()),
      clock_(o_.Clock ? o_.Clock : core::RealClock()),
      reporter_(o_.API, o_.ClientID, clock_, obs_),
      budget_(std::make_shared<download::BandwidthBudget>(clock_)),
      refresh_(kSettingsRefreshEvery, kSettingsRefreshMax) {
  if (!o_.Rand) {
    o_.Rand = DefaultRandomSource();
  }
  if (!o_.FreeSpace) {
    o_.FreeSpace = core::FreeBytes;
  }
  // Made in the body, not the initialiser list, because it needs the FreeSpace default filled in
  // just above.
  hold_ = std::make_unique<SpaceHold>(o_.DownloadDir, o_.FreeSpace, clock_);
}

// pool_ is declared last and so destroyed first: its threads are joined while hold_, destinations_
// and reporter_, which jobs use, still exist.
Runner::~Runner() = default;

core::Error Runner::Run(const core::ContextPtr& ctx) {
  // Runs before the pool exists, so none of this runner's jobs is writing a partial file yet. A
  // failure is logged and does not stop the run.
  if (Error err = CleanupPartialsTTL(o_.DownloadDir, kPartialTTL, clock_)) {
    Logf("cleanup error: {}", err);
  }
  budget_->SetLimit(runtime::BandwidthLimitBytesPerSec(o_.RuntimeConfig->Current()));
  pool_ = std::make_unique<JobPool>(ctx);
  const Error end = Loop(pool_->Context());
  // Needed when Pass got the revocation from a lease call; if a job saw it, the pool has already
  // cancelled the context.
  if (end == ErrClientRevoked) {
    pool_->CancelAll(ErrClientRevoked);  // every download stops; the partial files stay
  }
  pool_->WaitAll();
  return end == ErrClientRevoked ? end : ctx->Err();
}

core::Error Runner::Loop(const core::ContextPtr& ctx) {
  // Lives outside the loop so that lease errors in successive passes keep lengthening the wait.
  Backoff backoff{.Initial = 500ms, .Max = 30s, .Delay = {}, .Rand = o_.Rand};
  for (;;) {
    if (ctx->Done()) {
      return ctx->Err();
    }
    // Armed before the count is read, so a job ending in between still wakes the wait.
    const core::ContextPtr next_end = pool_->NextEnd();
    RefreshIfDue(ctx);
    if (pool_->Running() >= Parallel()) {
      // Until a job ends, or the settings are due again (a raised limit or a
      // new bandwidth limit is seen while jobs run).
      clock_->Sleep(next_end, refresh_.Next() - clock_->Steady());
      // The sleep's result is not needed: the top of the loop tells a stop from a freed place, and
      // the count is read again.
      continue;
    }
    // Comes before the lease, so no job is taken from the service while the folder has no room for
    // it.
    if (!hold_->Wait(ctx)) {
      return ctx->Err();
    }
    if (std::optional<Error> end = Pass(ctx, backoff)) {
      return *end;
    }
  }
}

size_t Runner::Parallel() {
  const int64_t want = o_.RuntimeConfig->Current().MaxParallelDownloads;
  // A setting of 40 gives 16 and a setting of 0 gives 1, so the loop can always start at least one
  // job.
  const int64_t n = std::clamp<int64_t>(want, 1, kMaxParallelDownloads);
  if (n != want && want != clamp_logged_) {
    Logf("max_parallel_downloads {} out of range, using {}", want, n);
    clamp_logged_ = want;
  }
  return static_cast<size_t>(n);
}

void Runner::RefreshIfDue(const core::ContextPtr& ctx) {
  // True on the first pass, so settings are fetched before the first lease.
  if (!refresh_.Due(clock_->Steady())) {
    return;
  }
  const Error err = o_.RuntimeConfig->Refresh(ctx);
  if (ctx->Done()) {
    return;  // the run ends; a stop is no failure of the service
  }
  // Timed from the end of the attempt: a slow failure is not retried at once.
  const core::SteadyPoint now = clock_->Steady();
  // A failure leaves the budget's limit as it was. Only the first of a row of failures is logged.
  if (err) {
    refresh_.Failed(now);
    if (refresh_.Failures() == 1) {
      Logf("runtime config refresh failed: {} (next tries back off up to {})", err,
           core::FormatDuration(kSettingsRefreshMax));
    }
    return;
  }
  // Must be read before Succeeded, which sets the count back to zero.
  if (refresh_.Failures() > 0) {
    Logf("runtime config refresh works again after {} failed attempts", refresh_.Failures());
  }
  refresh_.Succeeded(now);
  budget_->SetLimit(runtime::BandwidthLimitBytesPerSec(o_.RuntimeConfig->Current()));
}

std::optional<Error> Runner::Pass(const core::ContextPtr& ctx, Backoff& backoff) {
  auto lease = o_.API->LeaseJob(ctx);
  if (!lease) {
    const Error err = lease.error();
    obs_->Poll(false, core::Time::Local(clock_->Now()), err);
    obs_->Error(err);
    if (api::IsRevoked(err)) {
      return ErrClientRevoked;
    }
    const core::Duration d = backoff.Next();
    Logf("lease error: {} (sleep {})", err, core::FormatDuration(d));
    // A sleep cut short means the jobs context ended, so its error ends the loop; otherwise the
    // next pass leases again.
    return clock_->Sleep(ctx, d) ? std::optional<Error>(ctx->Err()) : std::nullopt;
  }
  backoff.Reset();
  obs_->Poll(true, core::Time::Local(clock_->Now()), Error());

  if (!lease->Job) {
    obs_->LeaseEmpty();
    if (pool_->Running() == 0) {
      obs_->JobCleared("");  // running jobs still show
    }
    const int64_t retry_after = lease->RetryAfterSeconds;
    // A positive retry time from the service wins over the configured poll interval.
    const core::Duration wait =
        runtime::ServiceWait(retry_after > 0 ? retry_after : o_.RuntimeConfig->Current().PollIntervalSec);
    // Sleeps on the jobs context, so a revocation seen by a running job cuts the wait short, but a
    // job that merely ends does not.
    return clock_->Sleep(ctx, wait) ? std::optional<Error>(ctx->Err()) : std::nullopt;
  }

  const api::LeasedJob& job = *lease->Job;
  // Announced before Start, so the observer hears of the lease ahead of the JobEnded call from the
  // job's thread.
  obs_->JobLeased(job.JobID, job.Type);
  Logf("leased job={} type={} attempt={}", Quote(job.JobID), Quote(job.Type), Quote(job.Lease.AttemptID));
  // job is captured by value because the lease it refers to is gone once Pass returns.
  pool_->Start([this, job](const core::ContextPtr& jobs, DownloadTask& task) {
    Error err = HandleJob(jobs, job, task);
    obs_->JobEnded(job.JobID);
    return err;
  });
  return std::nullopt;
}

core::Error Runner::HandleJob(const core::ContextPtr& ctx, const api::LeasedJob& job, DownloadTask& task) {
  OutcomeFacts facts;
  auto plan_or = PlanJob(job, o_.DownloadDir);
  if (!plan_or) {
    if (plan_or.error().Kind == Ending::kInvalidInstruction) {
      Logf("invalid download instruction for job={}: {}", Quote(job.JobID), plan_or.error().Detail);
    }
    facts.Detail = plan_or.error().Detail;
    return Finish(ctx, Attempt{job.JobID, job.Lease.AttemptID}, plan_or.error().Kind, facts);
  }
  const JobPlan& plan = *plan_or;
  facts.DedupeKey = plan.Key;
  // Points into plan_or, so facts must not be used after this call returns.
  facts.Instruction = &plan.Instruction;
  return ClaimAndDownload(ctx, plan, facts, task);
}

core::Error Runner::ClaimAndDownload(const core::ContextPtr& ctx, const JobPlan& plan, OutcomeFacts& facts,
                                     DownloadTask& task) {
  if (!plan.Key.empty()) {
    // Two layers: an error is a revocation, a value is an ending to report, and an empty optional
    // means the key is ours.
    auto claimed = Claim(ctx, plan, facts);
    if (!claimed) {
      return claimed.error();
    }
    if (*claimed) {
      return Finish(ctx, plan.Job, **claimed, facts);
    }
  }
  // Held until this function returns. It must be taken before the check for a finished file: of
  // two jobs with the same destination, the second waits, then finds the first one's file and
  // reports kDestinationExists.
  const auto hold =
      destinations_.Acquire(ctx, plan.Dest, [&] { Logf("waiting for another job writing {}", Quote(plan.Display)); });
  if (!hold) {
    return Finish(ctx, plan.Job, StopEnding(ModeOf(o_.Stop.get())), facts);
  }
  if (download::IsFinishedDownload(plan.Dest)) {
    Logf("download exists: {}", Quote(plan.Display));
    facts.FilePath = plan.Dest;
    return Finish(ctx, plan.Job, Ending::kDestinationExists, facts);
  }
  Error err = Download(ctx, plan, task);
  // Other errors leave the hold as it is, since they say nothing about space.
  if (folderFull(err, o_)) {
    hold_->OutOfSpace();
  } else if (!err) {
    hold_->Finished();
  }
  // Any other error stops here, because the pool expects a revocation or nil.
  return err == ErrClientRevoked ? err : Error();
}

core::Error Runner::Finish(const core::ContextPtr& ctx, const Attempt& attempt, Ending ending,
                           const OutcomeFacts& facts) {
  if (ctx->Done()) {
    if (ctx->Err() == ErrClientRevoked) {
      return ErrClientRevoked;
    }
    // Stopped: a claim cut short becomes the stop report; a result already
    // known is still sent. Once, on a context of its own.
    if (ending == Ending::kClaimFailed) {
      ending = StopEnding(ModeOf(o_.Stop.get()));
    }
    const Error err = reporter_.SendAfterStop(attempt, ReportOf(ending, facts));
    return err == ErrClientRevoked ? err : Error();
  }
  const Error err = reporter_.SendWithRetry(ctx, attempt, ReportOf(ending, facts));
  return err == ErrClientRevoked ? err : Error();
}

core::Result<std::optional<Ending>> Runner::Claim(const core::ContextPtr& ctx, const JobPlan& plan,
                                                  OutcomeFacts& facts) {
  const download::ParsedInstruction& in = plan.Instruction;
  api::DedupeClaimRequest req;
  req.ClientID = o_.ClientID;
  req.JobID = plan.Job.JobID;
  req.AttemptID = plan.Job.AttemptID;
  req.DedupeKey = plan.Key;
  req.TTLSeconds = o_.RuntimeConfig->Current().DedupeClaimTTLSec;
  req.Quality = in.Quality;
  req.Meta = Json{{"provider", in.Provider}, {"candidate_id", in.CandidateID}, {"website_url", in.WebsiteURL}};
  auto claim = o_.API->DedupeClaim(ctx, std::move(req));
  if (!claim) {
    if (api::IsRevoked(claim.error())) {
      return core::Fail(ErrClientRevoked);
    }
    facts.Detail = claim.error().Message();
    // Returned as an ending, not an error, so the caller reports it and the worker carries on.
    return Ending::kClaimFailed;
  }
  const std::optional<Ending> ending = ClaimEnding(claim->Status);
  if (ending == Ending::kClaimInProgress) {
    Logf("download in progress elsewhere: {}", Quote(plan.Display));
  } else if (ending == Ending::kClaimAlreadySucceeded) {
    if (claim->Result) {
      facts.Earlier = claim->Result->Data;
    }
    Logf("download deduped: {}", Quote(plan.Display));
  }
  // Overwritten with the raw status for a granted claim as well.
  facts.Detail = claim->Status;
  return ending;
}

core::Error Runner::Download(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task) {
  // A snapshot for the whole download: a later refresh does not change this job's heartbeat
  // timing, though a new bandwidth limit still arrives through the shared budget_.
  const runtime::RuntimeSettings cfg = o_.RuntimeConfig->Current();
  // Reports and Stop are raw pointers into this Runner, which outlives its job threads.
  const Supervision with{.API = o_.API,
                         .ClientID = o_.ClientID,
                         .Observer = obs_,
                         .Clock = clock_,
                         .Reports = &reporter_,
                         .HeartbeatEvery = runtime::HeartbeatInterval(cfg),
                         .HeartbeatExtend = cfg.HeartbeatExtendSec,
                         .Stop = o_.Stop.get()};
  return Supervise(ctx, plan, task, DownloadTask::For(plan, o_.Engine, budget_), with);
}

}  // namespace loomcrest::worker
