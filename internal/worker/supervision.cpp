#include "internal/worker/supervision.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/download/checksum.h"
#include "internal/download/partfile.h"
#include "internal/download/xdcc/xdcc.h"

namespace loomcrest::worker {

using namespace std::chrono_literals;
using core::Error;
using core::Logf;
using core::Quote;

namespace {

constexpr core::Duration kProgressEvery = 250ms;
// Waits before heartbeat attempts 2, 3 and 4.
constexpr std::array<core::Duration, 3> kHeartbeatRetryDelays = {2s, 5s, 10s};
constexpr int kHeartbeatAttempts = static_cast<int>(kHeartbeatRetryDelays.size()) + 1;

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// Advances a periodic deadline past now, skipping ticks that were missed.
core::SteadyPoint NextTick(core::SteadyPoint due, core::Duration period, core::SteadyPoint now) {
  due += period;
  if (due <= now) {
    auto missed = (now - due) / period + 1;
    due += missed * period;
  }
  return due;
}

class supervisor {
 public:
  supervisor(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task, const Supervision& with)
      : ctx_(ctx), plan_(plan), task_(task), w_(with) {}

  Error Run(DownloadTask::Engine engine);
  // Counts the last bytes and announces the end of the download.
  void Ended();

 private:
  void Sample(core::SteadyPoint now);
  // Passes the bytes received since the last call on to the observer.
  void CountReceived();
  api::HeartbeatRequest Beat();
  // One heartbeat attempt of the current tick; nullopt: go on supervising.
  std::optional<Error> TryHeartbeat();
  std::optional<Error> Judge(const api::HeartbeatResult& res);
  // Reports ending to the view and, when its row says so, to the service.
  Error Finish(Ending ending, const OutcomeFacts& known);
  Error LostAttempt(Ending ending, std::string_view log_code);
  Error Outcome(const Error& engine_err, const std::optional<download::Result>& result);

  const core::ContextPtr& ctx_;
  const JobPlan& plan_;
  DownloadTask& task_;
  const Supervision& w_;
  core::ContextPtr child_;
  std::function<void()> cancel_child_;

  int64_t last_count_ = 0;
  int64_t last_received_ = 0;
  core::SteadyPoint last_sample_{};
  double speed_ = 0.0;
  int64_t percent_ = 0;
  int64_t queue_place_ = download::kNotQueued;  // last told to the observer

  // The heartbeat of the current tick; attempt_ is the next attempt's number
  // (2 to 4) while a retry waits for retry_due_, else 0.
  api::HeartbeatRequest beat_;
  int attempt_ = 0;
  core::SteadyPoint retry_due_{};
};

Error supervisor::Run(DownloadTask::Engine engine) {
  auto [child, cancel_child] = core::WithCancel(ctx_);
  child_ = child;
  cancel_child_ = cancel_child;
  struct CancelOnExit {
    std::function<void()> fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel_child};

  Logf("download start: {}", Quote(plan_.Display));
  w_.Observer->DownloadStarted(plan_.Job.JobID, plan_.Display);

  // The supervisor sleeps on `wake`, which ends when the download is done or
  // the run is cancelled.
  auto [wake, wake_cancel] = core::WithCancel(child);
  const int64_t expected = plan_.XDCC() ? 0 : plan_.Instruction.ExpectedSize;  // XDCC: the offer tells
  task_.Start(child, expected, w_.Clock, std::move(engine), wake_cancel);

  // Ticks run on the monotonic clock: a wall clock set back must not stop heartbeats.
  const core::SteadyPoint start = w_.Clock->Steady();
  last_sample_ = start;
  core::SteadyPoint next_hb = start + w_.HeartbeatEvery;
  core::SteadyPoint next_progress = start + kProgressEvery;

  for (;;) {
    if (ctx_->Done() && ctx_->Err() == ErrClientRevoked) {
      return ErrClientRevoked;  // the whole run ends; the partial files stay
    }
    if (task_.Done()) {
      const download::DownloadOutcome out = task_.Outcome();
      return Outcome(out.err, out.result);
    }
    if (ctx_->Done()) {
      // Stopped while the engine is still unwinding: it ends through the
      // cancelled child context; its late outcome is discarded.
      return Outcome(ctx_->Err(), std::nullopt);
    }
    const core::SteadyPoint now = w_.Clock->Steady();
    const bool beat_due = attempt_ > 0 ? now >= retry_due_ : now >= next_hb;
    if (beat_due) {
      if (attempt_ == 0) {
        Sample(now);
        beat_ = Beat();
        attempt_ = 1;
      }
      if (auto ret = TryHeartbeat()) {
        return *ret;
      }
      if (attempt_ == 0) {
        // Timed from this heartbeat's last attempt: a late or retried one is
        // never followed by the next at once.
        next_hb = now + w_.HeartbeatEvery;
      }
      continue;
    }
    if (now >= next_progress) {
      next_progress = NextTick(next_progress, kProgressEvery, now);
      Sample(now);
      continue;
    }
    const core::SteadyPoint next_beat = attempt_ > 0 ? retry_due_ : next_hb;
    w_.Clock->Sleep(wake, std::min(next_beat, next_progress) - now);
  }
}

void supervisor::CountReceived() {
  const download::ProgressPtr p = task_.Progress();
  if (!p) {
    return;
  }
  const int64_t received = p->Received.load(std::memory_order_relaxed);
  if (received > last_received_) {
    w_.Observer->BytesReceived(plan_.XDCC() ? "xdcc" : "http", received - last_received_);
    last_received_ = received;
  }
}

void supervisor::Ended() {
  CountReceived();
  w_.Observer->DownloadEnded(plan_.Job.JobID, plan_.Display);
}

void supervisor::Sample(core::SteadyPoint now) {
  CountReceived();
  const download::ProgressPtr p = task_.Progress();
  if (!p) {
    w_.Observer->DownloadProgress(plan_.Job.JobID, plan_.Display, 0, 0, 0.0, core::Duration::zero());
    return;
  }
  if (const int64_t place = p->QueuePosition.load(); place != queue_place_) {
    queue_place_ = place;
    w_.Observer->DownloadQueued(plan_.Job.JobID, plan_.Display, place);
  }
  const int64_t done = p->Downloaded.load();
  const int64_t total = p->Expected.load();
  const double dt = Seconds(now - last_sample_);
  const double instant = dt > 0 ? static_cast<double>(done - last_count_) / dt : 0.0;
  if (speed_ <= 0) {
    speed_ = instant;
  } else {
    const double alpha = dt > 0 ? 1.0 - 1.0 / (1.0 + dt / 10.0) : 1.0;
    speed_ += alpha * (instant - speed_);
  }
  last_count_ = done;
  last_sample_ = now;
  core::Duration remaining{};
  if (total > 0 && speed_ > 0 && done < total) {
    // Whole seconds; a huge size over a tiny speed saturates instead of overflowing.
    remaining =
        std::chrono::floor<std::chrono::seconds>(core::SaturatingSeconds(static_cast<double>(total - done) / speed_));
  }
  w_.Observer->DownloadProgress(plan_.Job.JobID, plan_.Display, done, total, speed_, remaining);
}

api::HeartbeatRequest supervisor::Beat() {
  api::ProgressInfo info;
  if (const download::ProgressPtr p = task_.Progress()) {
    const int64_t done = p->Downloaded.load();
    const int64_t total = p->Expected.load();
    if (total > 0) {
      const double raw = static_cast<double>(done) / static_cast<double>(total) * 100.0;
      const int64_t pct = std::clamp<int64_t>(static_cast<int64_t>(raw), 0, 100);
      percent_ = std::max(percent_, pct);
    } else if (done > 0 && percent_ < 95) {
      ++percent_;
    }
    info.Phase = "downloading";
    info.Pct = percent_;
    info.BytesDone = done;
    if (total > 0) {
      info.BytesTotal = total;
    }
    if (speed_ >= 1.0) {
      // Saturates: a cast of a double beyond int64 would be undefined.
      info.SpeedBps = speed_ < 9.2e18 ? static_cast<int64_t>(speed_) : INT64_MAX;
    }
  } else {
    info.Phase = "starting";
    info.Pct = 0;
  }
  api::HeartbeatRequest req;
  req.ClientID = w_.ClientID;
  req.AttemptID = plan_.Job.AttemptID;
  req.ExtendSeconds = w_.HeartbeatExtend;
  req.Progress = info;
  req.DedupeKey = plan_.Key;
  return req;
}

std::optional<Error> supervisor::TryHeartbeat() {
  const int n = attempt_;
  const api::HeartbeatResult res = w_.API->Heartbeat(ctx_, plan_.Job.JobID, beat_);
  w_.Observer->ServiceCallEnded(observe::ServiceCall::kHeartbeat, !res.Err);
  if (!res.Err) {
    attempt_ = 0;
    return Judge(res);
  }
  if (api::IsRevoked(res.Err)) {
    cancel_child_();
    return ErrClientRevoked;
  }
  if (ctx_->Done()) {
    // A stop that ends the request in flight is the stop, not a transport
    // failure: the loop reports it like a stop during the download.
    attempt_ = 0;
    return std::nullopt;
  }
  Logf("heartbeat transport error job={} (try {}/{}): {}", Quote(plan_.Job.JobID), n, kHeartbeatAttempts, res.Err);
  // After the last attempt this heartbeat is abandoned; the download goes on.
  attempt_ = n < kHeartbeatAttempts ? n + 1 : 0;
  if (attempt_ > 0) {
    retry_due_ = w_.Clock->Steady() + kHeartbeatRetryDelays.at(static_cast<size_t>(n - 1));
  }
  return std::nullopt;
}

std::optional<Error> supervisor::Judge(const api::HeartbeatResult& res) {
  const std::string code = res.ErrorBody ? res.ErrorBody->Error : std::string();
  const bool canceled_at = res.ErrorBody && res.ErrorBody->CanceledAt.has_value();
  if (res.Status == 409 && (code == "job_canceled" || canceled_at)) {
    cancel_child_();
    Logf("download canceled: {}", Quote(plan_.Display));
    Error err = Finish(Ending::kCanceledByService, {});
    return err == ErrClientRevoked ? err : child_->Err();
  }
  if (res.Status == 404 && code == "attempt_not_found") {
    return LostAttempt(Ending::kAttemptNotFound, "heartbeat 404 attempt_not_found");
  }
  if (res.Status == 409 && code == "attempt_not_open") {
    return LostAttempt(Ending::kAttemptNotOpen, "heartbeat 409 attempt_not_open");
  }
  if (res.Status != 200) {
    Logf("heartbeat non-200 job={}: code={} api_error={} canceled_at={}", Quote(plan_.Job.JobID), res.Status,
         Quote(code), canceled_at ? core::FormatRFC3339Nano(*res.ErrorBody->CanceledAt) : std::string("<nil>"));
  }
  return std::nullopt;
}

Error supervisor::Finish(Ending ending, const OutcomeFacts& known) {
  const OutcomeRow& row = RowOf(ending);
  if (!row.keep_partials) {
    download::RemovePartial(ctx_, w_.Clock, plan_.Dest);
  }
  if (row.state && *row.state != observe::DownloadState::kFailed) {
    w_.Observer->DownloadFinished(plan_.Job.JobID, plan_.Display, *row.state);
    w_.Observer->JobCleared(plan_.Job.JobID);
  }
  if (row.status.empty()) {
    return {};
  }
  OutcomeFacts facts = known;
  facts.DedupeKey = plan_.Key;
  facts.Instruction = &plan_.Instruction;
  const Report report = ReportOf(ending, facts);
  return row.after_stop ? w_.Reports->SendAfterStop(plan_.Job, report)
                        : w_.Reports->SendWithRetry(ctx_, plan_.Job, report);
}

Error supervisor::LostAttempt(Ending ending, std::string_view log_code) {
  cancel_child_();
  Logf("{}, giving up job={} attempt={}", log_code, Quote(plan_.Job.JobID), Quote(plan_.Job.AttemptID));
  (void)Finish(ending, {});
  return core::NewError(std::string(RowOf(ending).error));
}

Error supervisor::Outcome(const Error& engine_err, const std::optional<download::Result>& result) {
  if (!engine_err) {
    Logf("download finished: {}", Quote(plan_.Display));
    OutcomeFacts facts;
    facts.FilePath = result ? result->FilePath : plan_.Dest;
    facts.Bytes = result ? result->Bytes : 0;
    facts.Sha256 = result ? result->Sha256 : std::string();
    Error err = Finish(Ending::kDownloaded, facts);
    if (err && err != ErrClientRevoked) {
      Logf("complete error after success job={} attempt={}: {}", Quote(plan_.Job.JobID), Quote(plan_.Job.AttemptID),
           err);
    }
    return err;
  }
  Logf("download failed: {} err={}", Quote(plan_.Display), engine_err);
  const Ending ending = EngineEnding(engine_err, ctx_->Done(), ModeOf(w_.Stop));
  if (RowOf(ending).state == observe::DownloadState::kFailed) {
    w_.Observer->Error(engine_err);  // a failure stays shown until the next lease clears the job
    w_.Observer->DownloadFailed(plan_.Job.JobID, plan_.Display, engine_err);
  }
  OutcomeFacts facts;
  facts.Detail = engine_err.Message();
  facts.Offered = download::OfferedFilename(engine_err);
  if (const auto* bad = core::As<download::ChecksumMismatchError>(engine_err)) {
    facts.ChecksumExpected = bad->Expected;
    facts.ChecksumActual = bad->Actual;
  }
  const Error report = Finish(ending, facts);
  return report == ErrClientRevoked ? report : engine_err;
}

}  // namespace

Error Supervise(const core::ContextPtr& ctx, const JobPlan& plan, DownloadTask& task, DownloadTask::Engine engine,
                const Supervision& with) {
  supervisor s(ctx, plan, task, with);
  Error err = s.Run(std::move(engine));
  s.Ended();
  return err;
}

}  // namespace loomcrest::worker
