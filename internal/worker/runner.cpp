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

// Whether a download that ended with err calls for the full-disk hold. A file
// too large for the folder ends only its own job, unless the folder is
// nearly full as well.
bool folderFull(const Error& err, const RunnerOptions& o) {
  if (core::Is(err, download::ErrInsufficientSpace)) {
    const core::Result<int64_t> free = o.FreeSpace(o.DownloadDir);
    return free && *free < kSpaceFreed;
  }
  return core::IsNoSpace(err);
}
}  // namespace

Runner::Runner(RunnerOptions options)
    : o_(std::move(options)),
      obs_(o_.Observer ? o_.Observer : std::make_shared<observe::NopObserver>()),
      clock_(o_.Clock ? o_.Clock : core::RealClock()),
      reporter_(o_.API, o_.ClientID, clock_, obs_),
      budget_(std::make_shared<download::BandwidthBudget>(clock_)) {
  if (!o_.Rand) {
    o_.Rand = DefaultRandomSource();
  }
  if (!o_.FreeSpace) {
    o_.FreeSpace = core::FreeBytes;
  }
}

Runner::~Runner() = default;

core::Error Runner::Run(const core::ContextPtr& ctx) {
  if (Error err = CleanupPartialsTTL(o_.DownloadDir, kPartialTTL, clock_)) {
    Logf("cleanup error: {}", err);
  }
  pool_ = std::make_unique<JobPool>(
      ctx, [this](const core::ContextPtr& jobs) { return download::WithBudget(jobs, budget_); });
  const Error end = Loop(pool_->Context());
  if (end == ErrClientRevoked) {
    pool_->CancelAll(ErrClientRevoked);  // every download stops; the partial files stay
  }
  pool_->WaitAll();
  return end == ErrClientRevoked ? end : ctx->Err();
}

core::Error Runner::Loop(const core::ContextPtr& ctx) {
  Backoff backoff{.Initial = 500ms, .Max = 30s, .Delay = {}, .Rand = o_.Rand};
  for (;;) {
    if (ctx->Done()) {
      return ctx->Err();
    }
    // Armed before the count is read, so a job ending in between still wakes the wait.
    const core::ContextPtr next_end = pool_->NextEnd();
    if (const size_t limit = Parallel(); pool_->Running() >= limit) {
      WaitForPlace(next_end, limit);
      continue;
    }
    if (!HoldWhileFull(ctx)) {
      return ctx->Err();
    }
    MaybeRefresh(ctx);
    if (std::optional<Error> end = Pass(ctx, backoff)) {
      return *end;
    }
  }
}

size_t Runner::Parallel() {
  const int64_t want = o_.RuntimeConfig->Current().MaxParallelDownloads;
  const int64_t n = std::clamp<int64_t>(want, 1, kMaxParallelDownloads);
  if (n != want && want != clamp_logged_) {
    Logf("max_parallel_downloads {} out of range, using {}", want, n);
    clamp_logged_ = want;
  }
  return static_cast<size_t>(n);
}

void Runner::MaybeRefresh(const core::ContextPtr& ctx) {
  if (last_refresh_ && clock_->Steady() - *last_refresh_ < kSettingsRefreshEvery) {
    return;
  }
  if (Error err = o_.RuntimeConfig->Refresh(ctx)) {
    Logf("runtime config refresh failed: {}", err);
  } else {
    last_refresh_ = clock_->Steady();
  }
}

void Runner::WaitForPlace(const core::ContextPtr& next_end, size_t limit) {
  if (limit == 1) {
    next_end->Wait();  // one job at a time: the next lease follows its end, as it always did
    return;
  }
  // Several at once: the settings stay fresh meanwhile, so a raised limit is seen.
  const core::SteadyPoint due = last_refresh_ ? *last_refresh_ + kSettingsRefreshEvery : clock_->Steady();
  if (!clock_->Sleep(next_end, due - clock_->Steady())) {
    MaybeRefresh(pool_->Context());
  }
}

bool Runner::HoldWhileFull(const core::ContextPtr& ctx) {
  if (!out_of_space_.exchange(false)) {
    return true;
  }
  if (finished_.exchange(false)) {
    space_hold_ = {};
  }
  space_hold_ = space_hold_ == core::Duration::zero() ? kSpaceHoldFirst : std::min(space_hold_ * 2, kSpaceHoldMax);
  const core::Result<int64_t> at_start = o_.FreeSpace(o_.DownloadDir);
  Logf("download folder full: next lease once {} MiB more are free, at the latest in {}", kSpaceFreed >> 20,
       core::FormatDuration(space_hold_));
  const core::SteadyPoint until = clock_->Steady() + space_hold_;
  for (core::Duration left = space_hold_; left > core::Duration::zero(); left = until - clock_->Steady()) {
    if (clock_->Sleep(ctx, std::min(left, kSpacePoll))) {
      return false;
    }
    const core::Result<int64_t> now = o_.FreeSpace(o_.DownloadDir);
    if (at_start && now && *now - *at_start >= kSpaceFreed) {
      Logf("download folder has space again");
      return true;
    }
  }
  return true;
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
    const core::Duration wait =
        runtime::ServiceWait(retry_after > 0 ? retry_after : o_.RuntimeConfig->Current().PollIntervalSec);
    return clock_->Sleep(ctx, wait) ? std::optional<Error>(ctx->Err()) : std::nullopt;
  }

  const api::LeasedJob& job = *lease->Job;
  obs_->JobLeased(job.JobID, job.Type);
  Logf("leased job={} type={} attempt={}", Quote(job.JobID), Quote(job.Type), Quote(job.Lease.AttemptID));
  pool_->Start([this, job](const core::ContextPtr& jobs, DownloadTask& task) {
    Error err = HandleJob(jobs, job, task);
    obs_->JobEnded(job.JobID);
    return err;
  });
  return std::nullopt;
}

core::Error Runner::HandleJob(const core::ContextPtr& ctx, const api::LeasedJob& job, DownloadTask& task) {
  OutcomeFacts facts;
  // Reports an ending decided before the download; only a revocation is passed on.
  auto finish = [&](const Attempt& attempt, Ending ending) -> Error {
    Error err = reporter_.SendWithRetry(ctx, attempt, ReportOf(ending, facts));
    return err == ErrClientRevoked ? err : Error();
  };

  auto plan_or = PlanJob(job, o_.DownloadDir);
  if (!plan_or) {
    if (plan_or.error().Kind == Ending::kInvalidInstruction) {
      Logf("invalid download instruction for job={}: {}", Quote(job.JobID), plan_or.error().Detail);
    }
    facts.Detail = plan_or.error().Detail;
    return finish(Attempt{job.JobID, job.Lease.AttemptID}, plan_or.error().Kind);
  }
  const JobPlan& plan = *plan_or;
  facts.DedupeKey = plan.Key;
  facts.Instruction = &plan.Instruction;

  if (!plan.Key.empty()) {
    auto claimed = Claim(ctx, plan, facts);
    if (!claimed) {
      return claimed.error();
    }
    if (*claimed) {
      return finish(plan.Job, **claimed);
    }
  }
  if (download::IsFinishedDownload(plan.Dest)) {
    Logf("download exists: {}", Quote(plan.Display));
    facts.FilePath = plan.Dest;
    return finish(plan.Job, Ending::kDestinationExists);
  }
  Error err = Download(ctx, plan, task);
  if (folderFull(err, o_)) {
    out_of_space_ = true;
  } else if (!err) {
    finished_ = true;
  }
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
  facts.Detail = claim->Status;
  return ending;
}

core::Error Runner::Download(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task) {
  const runtime::RuntimeSettings cfg = o_.RuntimeConfig->Current();
  budget_->SetLimit(runtime::BandwidthLimitBytesPerSec(cfg));
  const Supervision with{.API = o_.API,
                         .ClientID = o_.ClientID,
                         .Observer = obs_,
                         .Clock = clock_,
                         .Reports = &reporter_,
                         .HeartbeatEvery = runtime::HeartbeatInterval(cfg),
                         .HeartbeatExtend = cfg.HeartbeatExtendSec,
                         .Stop = o_.Stop.get()};
  // A changed limit reaches the running downloads with the next sample.
  auto follow_limit = [this] { budget_->SetLimit(runtime::BandwidthLimitBytesPerSec(o_.RuntimeConfig->Current())); };
  return Supervise(ctx, plan, task, DownloadTask::For(plan, o_.Engine, runtime::BandwidthLimitBytesPerSec(cfg)), with,
                   follow_limit);
}

}  // namespace loomcrest::worker
