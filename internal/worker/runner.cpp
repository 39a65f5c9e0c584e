#include "internal/worker/runner.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/core/timefmt.h"
#include "internal/download/xdcc.h"
#include "internal/worker/cleanup.h"

namespace loomcrest::worker {

using namespace std::chrono_literals;
using core::Error;
using core::Logf;
using core::Quote;
using core::json::Json;

const Error ErrClientRevoked = core::NewError("client revoked or deleted by server");

namespace {

constexpr core::Duration kSettingsRefreshEvery = 30s;
constexpr core::Duration kDefaultIdleWait = 2s;
constexpr core::Duration kProgressEvery = 250ms;
constexpr std::array<core::Duration, 4> kHeartbeatDelays = {0s, 2s, 5s, 10s};
constexpr std::array<core::Duration, 3> kCompleteDelays = {0s, 2s, 5s};

double Seconds(core::Duration d) { return std::chrono::duration<double>(d).count(); }

// True when the cleaned path `dest` lies below the cleaned folder `dir`.
bool InsideDir(const std::string& dir, const std::string& dest) {
  const std::string d = core::path::Clean(dir);
  const std::string p = core::path::Clean(dest);
  if (p == d) {
    return false;
  }
  if (d == ".") {
    return !core::path::IsAbs(p) && p != ".." && !p.starts_with("../");
  }
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix);
}

// Advances a periodic deadline past now, skipping ticks that were missed.
core::SteadyPoint NextTick(core::SteadyPoint due, core::Duration period, core::SteadyPoint now) {
  due += period;
  if (due <= now) {
    auto missed = (now - due) / period + 1;
    due += missed * period;
  }
  return due;
}

}  // namespace

// ---------------------------------------------------------------------------
// Runner

Runner::Runner(RunnerOptions options) : o_(std::move(options)) {
  obs_ = o_.Observer ? o_.Observer : std::make_shared<observe::NopObserver>();
  clock_ = o_.Clock ? o_.Clock : core::RealClock();
  if (!o_.Rand) {
    o_.Rand = DefaultRandomSource();
  }
  if (!o_.HTTPDownload) {
    o_.HTTPDownload = [](const core::ContextPtr& ctx, const download::HTTPClientPtr& client, std::string_view url,
                         std::string_view dest, int64_t expected, int64_t limit, const download::ProgressPtr& p) {
      return download::DownloadToFile(ctx, client, url, dest, expected, limit, p);
    };
  }
  if (!o_.XDCCDownload) {
    o_.XDCCDownload = [](const core::ContextPtr& ctx, std::string_view dest, int64_t limit,
                         const download::ProgressPtr& p, const download::XDCCOptions& opts) {
      return download::DownloadXDCCToFile(ctx, dest, limit, p, opts);
    };
  }
}

Runner::~Runner() = default;

runtime::Config Runner::currentRuntimeConfig() const {
  if (o_.RuntimeConfig) {
    return o_.RuntimeConfig->Current();
  }
  runtime::Config c;
  c.PollIntervalSec = 2;
  c.MaxParallelDownloads = 0;
  c.BandwidthLimitKiBPerSec = 0;
  c.HeartbeatIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(o_.HeartbeatInterval).count();
  c.HeartbeatExtendSec = o_.HeartbeatExtend;
  c.DedupeClaimTTLSec = o_.DedupeTTLSeconds;
  return runtime::WithDefaults(c);
}

int64_t Runner::bandwidthLimitBytesPerSec() const { return runtime::BandwidthLimitBytesPerSec(currentRuntimeConfig()); }

std::string Runner::localStopMode(const core::ContextPtr& ctx) {
  if (!ctx) {
    return {};
  }
  const auto* getter = ctx->ValueAs<StopModeGetter>(std::string(kStopModeGetterKey));
  if (getter == nullptr || !*getter) {
    return {};
  }
  return core::TrimSpace((*getter)());
}

core::Error Runner::Run(const core::ContextPtr& ctx) {
  Backoff backoff{.Initial = 500ms, .Max = 30s, .Delay = {}, .Rand = o_.Rand};
  std::optional<core::SteadyPoint> last_refresh;

  if (Error err = CleanupPartialsTTL(o_.DownloadDir, kPartialTTL, clock_)) {
    Logf("cleanup error: {}", err);
  }

  for (;;) {
    if (ctx->Done()) {
      return ctx->Err();
    }

    if (o_.RuntimeConfig && (!last_refresh || clock_->Steady() - *last_refresh >= kSettingsRefreshEvery)) {
      if (Error err = o_.RuntimeConfig->Refresh(ctx)) {
        Logf("runtime config refresh failed: {}", err);
      } else {
        last_refresh = clock_->Steady();
      }
    }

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
      if (clock_->Sleep(ctx, d)) {
        return ctx->Err();
      }
      continue;
    }
    backoff.Reset();
    obs_->Poll(true, core::Time::Local(clock_->Now()), Error());

    if (!lease->Job) {
      obs_->JobCleared();
      core::Duration wait = kDefaultIdleWait;
      if (lease->RetryAfterSeconds > 0) {
        wait = runtime::ServiceWait(lease->RetryAfterSeconds);
      } else if (int64_t poll = currentRuntimeConfig().PollIntervalSec; poll > 0) {
        wait = runtime::ServiceWait(poll);
      }
      if (clock_->Sleep(ctx, wait)) {
        return ctx->Err();
      }
      continue;
    }

    const api::LeasedJob& job = *lease->Job;
    obs_->JobLeased(job.JobID, job.Type);
    Logf("leased job={} type={} attempt={}", Quote(job.JobID), Quote(job.Type), Quote(job.Lease.AttemptID));
    if (handleJob(ctx, job) == ErrClientRevoked) {
      return ErrClientRevoked;
    }
  }
}

core::Error Runner::handleJob(const core::ContextPtr& ctx, const api::LeasedJob& job) {
  // Reports an outcome; only a revocation is passed on.
  auto finish = [&](std::string_view status, std::string_view error_text, const Json& data) -> Error {
    Error err = completeWithRetry(ctx, job, status, error_text, data);
    return err == ErrClientRevoked ? err : Error();
  };
  const Json no_data = Json::object();

  const auto& payload = job.Payload;
  if (!payload.Download) {
    return finish(kStatusFailed, "missing payload.download", no_data);
  }
  auto parsed_or = download::ParseDownloadInstruction(payload.Download->DownloadPath, payload.Download->Instruction);
  if (!parsed_or) {
    Logf("invalid download instruction for job={}: {}", Quote(job.JobID), parsed_or.error());
    return finish(kStatusFailed, parsed_or.error().Message(), no_data);
  }
  const download::ParsedInstruction& parsed = *parsed_or;

  std::string key = core::TrimSpace(parsed.DedupeKey);
  if (key.empty() && payload.Dedupe) {
    key = core::TrimSpace(payload.Dedupe->DedupeKey);
  }

  std::string out_dir = o_.DownloadDir;
  if (std::string sub = core::TrimSpace(parsed.Output.Dir); !sub.empty()) {
    out_dir = core::path::Join({o_.DownloadDir, sub});
  }
  const std::string dest = core::path::Join({out_dir, core::TrimSpace(parsed.Output.FilenameVideo)});
  const std::string display = download::RelativeOutputPath(parsed.Output);
  // The parser already refuses names that climb out; this keeps the rule
  // even for a download folder that is itself relative or unusual.
  if (!InsideDir(o_.DownloadDir, dest)) {
    Logf("invalid download instruction for job={}: {}", Quote(job.JobID), download::ErrInvalidOutputPath);
    return finish(kStatusFailed, download::ErrInvalidOutputPath.Message(), no_data);
  }

  if (!key.empty()) {
    const runtime::Config cfg = currentRuntimeConfig();
    api::DedupeClaimRequest req;
    req.ClientID = o_.ClientID;
    req.JobID = job.JobID;
    req.AttemptID = job.Lease.AttemptID;
    req.DedupeKey = key;
    req.TTLSeconds = cfg.DedupeClaimTTLSec;
    req.Quality = parsed.Quality;
    req.Meta =
        Json{{"provider", parsed.Provider}, {"candidate_id", parsed.CandidateID}, {"website_url", parsed.WebsiteURL}};
    auto claim = o_.API->DedupeClaim(ctx, std::move(req));
    if (!claim) {
      if (api::IsRevoked(claim.error())) {
        return ErrClientRevoked;
      }
      return finish(kStatusRetryable, "dedupe_claim_failed: " + claim.error().Message(), no_data);
    }
    const std::string& status = claim->Status;
    if (status == "CLAIMED") {
      // go on below
    } else if (status == "IN_PROGRESS") {
      Logf("download in progress elsewhere: {}", Quote(display));
      return finish(kStatusNotFoundYet, "dedupe_in_progress", Json{{"dedupe_key", key}});
    } else if (status == "ALREADY_SUCCEEDED") {
      Json data{{"reason", "DEDUPED"}, {"dedupe_key", key}};
      if (claim->Result && claim->Result->Data.is_object()) {
        for (const auto& [k, v] : claim->Result->Data.items()) {
          data[k] = v;
        }
      }
      Logf("download deduped: {}", Quote(display));
      return finish(kStatusSuccess, "", data);
    } else {
      return finish(kStatusRetryable, "unknown_dedupe_status: " + status, no_data);
    }
  }

  if (download::IsFinishedDownload(dest)) {
    Logf("download exists: {}", Quote(display));
    return finish(kStatusSuccess, "", Json{{"reason", "EXISTS"}, {"file_path", dest}, {"dedupe_key", key}});
  }

  Error err = downloadWithHeartbeat(ctx, job, dest, display, parsed, key);
  return err == ErrClientRevoked ? err : Error();
}

// ---------------------------------------------------------------------------
// Completion

core::Error Runner::complete(const core::ContextPtr& ctx, const api::LeasedJob& job, std::string_view status,
                             std::string_view error_text, const Json& data) {
  api::CompleteRequest req;
  req.ClientID = o_.ClientID;
  req.AttemptID = job.Lease.AttemptID;
  req.Result.Status = std::string(status);
  req.Result.Error = std::string(error_text);
  req.Result.Data = data.is_object() ? data : Json::object();
  const api::CallResult res = o_.API->Complete(ctx, job.JobID, std::move(req));
  if (api::IsRevoked(res.Err)) {
    return ErrClientRevoked;
  }
  if (res.Status == 409) {
    Logf("complete 409 (late complete), job lost: {}", Quote(job.JobID));
    return {};
  }
  return res.Err;
}

core::Error Runner::completeWithRetry(const core::ContextPtr& ctx, const api::LeasedJob& job, std::string_view status,
                                      std::string_view error_text, const Json& data) {
  Error last;
  const int attempts = static_cast<int>(kCompleteDelays.size());
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) {
      if (clock_->Sleep(ctx, kCompleteDelays[i])) {
        return ctx->Err();
      }
    }
    last = complete(ctx, job, status, error_text, data);
    if (!last) {
      return {};
    }
    if (last == ErrClientRevoked) {
      return last;
    }
    Logf("complete retry {}/{} failed job={} attempt={} status={} err={}", i + 1, attempts, Quote(job.JobID),
         Quote(job.Lease.AttemptID), status, last);
  }
  return last;
}

// ---------------------------------------------------------------------------
// Download supervision

namespace {

// Everything the download thread and the supervisor both touch. The thread
// holds its own reference, so it may end after the supervision has returned.
struct DownloadShared {
  std::mutex mu;
  download::ProgressPtr progress;          // replaced by the engine's handle when it ends
  std::optional<download::Result> result;  // valid after done
  Error err;                               // valid after done
  std::atomic<bool> done{false};

  download::ProgressPtr Progress() {
    std::lock_guard lock(mu);
    return progress;
  }
};

}  // namespace

class Runner::Supervision {
 public:
  Supervision(Runner& r, const core::ContextPtr& ctx, const api::LeasedJob& job, const std::string& dest,
              const std::string& display, const download::ParsedInstruction& parsed, const std::string& key)
      : r_(r), ctx_(ctx), job_(job), dest_(dest), display_(display), parsed_(parsed), key_(key) {}

  Error Run();

 private:
  void Start(const core::ContextPtr& child, std::function<void()> wake);
  void Sample(core::SteadyPoint now);
  // nullopt: go on supervising; otherwise the supervision returns this.
  std::optional<Error> Heartbeat();
  Error CanceledByService();
  Error LostAttempt(std::string_view code, std::string_view log_code);
  Error Outcome(const Error& engine_err, const std::optional<download::Result>& result);

  Runner& r_;
  const core::ContextPtr& ctx_;
  const api::LeasedJob& job_;
  const std::string& dest_;
  const std::string& display_;
  const download::ParsedInstruction& parsed_;
  const std::string& key_;

  std::shared_ptr<DownloadShared> shared_ = std::make_shared<DownloadShared>();
  std::function<void()> cancel_child_;
  core::ContextPtr child_;

  int64_t extend_ = 0;
  int64_t last_count_ = 0;
  core::SteadyPoint last_sample_{};
  double speed_ = 0.0;
  int64_t percent_ = 0;
};

void Runner::Supervision::Start(const core::ContextPtr& child, std::function<void()> wake) {
  const std::string mode = core::TrimSpace(parsed_.Mode);
  const int64_t limit = r_.bandwidthLimitBytesPerSec();
  auto shared = shared_;
  auto progress = shared->Progress();

  std::function<download::DownloadOutcome()> engine;
  if (mode == "xdcc") {
    progress->Expected.store(0);
    download::XDCCOptions opts;
    opts.Nick = r_.o_.IRCNick;
    if (parsed_.IRC) {
      const auto& irc = *parsed_.IRC;
      opts.Host = irc.Host;
      opts.Port = irc.Port;
      opts.TLS = irc.TLS;
      opts.Network = irc.Network;
      opts.PrerequisiteChannels = irc.PrerequisiteChannels;
      opts.Channel = irc.Channel;
      opts.Bot = irc.Bot;
      opts.Package = irc.Package;
      opts.Filename = irc.Filename;
    }
    opts.Clock = r_.clock_;
    engine = [fn = r_.o_.XDCCDownload, child, dest = dest_, limit, progress, opts] {
      return fn(child, dest, limit, progress, opts);
    };
  } else {
    engine = [fn = r_.o_.HTTPDownload, child, http = r_.o_.DLHTTP, url = parsed_.VideoURL, dest = dest_,
              expected = parsed_.ExpectedSize, limit,
              progress] { return fn(child, http, url, dest, expected, limit, progress); };
  }

  // A download thread left over from a cancelled job ends through its
  // cancelled context; wait for it so only one engine runs at a time.
  if (r_.download_thread_.joinable()) {
    r_.download_thread_.join();
  }
  r_.download_thread_ = std::jthread([shared, engine = std::move(engine), wake = std::move(wake)] {
    download::DownloadOutcome out = engine();
    {
      std::lock_guard lock(shared->mu);
      shared->progress = out.progress;
      shared->result = std::move(out.result);
      shared->err = out.err;
    }
    shared->done.store(true, std::memory_order_release);
    wake();
  });
}

Error Runner::Supervision::Run() {
  auto [child, cancel_child] = core::WithCancel(ctx_);
  child_ = child;
  cancel_child_ = cancel_child;
  struct CancelOnExit {
    std::function<void()> fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel_child};

  Logf("download start: {}", Quote(display_));
  r_.obs_->DownloadStarted(display_);

  const runtime::Config cfg = r_.currentRuntimeConfig();
  const core::Duration hb_every = runtime::HeartbeatInterval(cfg);
  extend_ = cfg.HeartbeatExtendSec;

  // The supervisor sleeps on `wake`, which ends when the download thread is
  // done or the run is cancelled.
  auto [wake, wake_cancel] = core::WithCancel(child);
  shared_->progress = download::NewProgress(parsed_.ExpectedSize, r_.clock_);
  Start(child, wake_cancel);

  // Ticks run on the monotonic clock: a wall clock set back must not stop heartbeats.
  const core::SteadyPoint start = r_.clock_->Steady();
  last_sample_ = start;
  core::SteadyPoint next_hb = start + hb_every;
  core::SteadyPoint next_progress = start + kProgressEvery;

  for (;;) {
    if (shared_->done.load(std::memory_order_acquire)) {
      std::optional<download::Result> result;
      Error err;
      {
        std::lock_guard lock(shared_->mu);
        result = shared_->result;
        err = shared_->err;
      }
      return Outcome(err, result);
    }
    if (ctx_->Done()) {
      // Stopped while the engine is still unwinding: it ends through the
      // cancelled child context; its late outcome is discarded.
      return Outcome(ctx_->Err(), std::nullopt);
    }
    const core::SteadyPoint now = r_.clock_->Steady();
    if (now >= next_hb) {
      next_hb = NextTick(next_hb, hb_every, now);
      Sample(now);
      if (auto ret = Heartbeat()) {
        return *ret;
      }
      continue;
    }
    if (now >= next_progress) {
      next_progress = NextTick(next_progress, kProgressEvery, now);
      Sample(now);
      continue;
    }
    r_.clock_->Sleep(wake, std::min(next_hb, next_progress) - now);
  }
}

void Runner::Supervision::Sample(core::SteadyPoint now) {
  const download::ProgressPtr p = shared_->Progress();
  if (!p) {
    r_.obs_->DownloadProgress(display_, 0, 0, 0.0, core::Duration::zero());
    return;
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
  r_.obs_->DownloadProgress(display_, done, total, speed_, remaining);
}

std::optional<Error> Runner::Supervision::Heartbeat() {
  api::ProgressInfo info;
  if (const download::ProgressPtr p = shared_->Progress()) {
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
  req.ClientID = r_.o_.ClientID;
  req.AttemptID = job_.Lease.AttemptID;
  req.ExtendSeconds = extend_;
  req.Progress = info;
  req.DedupeKey = key_;

  const int attempts = static_cast<int>(kHeartbeatDelays.size());
  for (int i = 0; i < attempts; ++i) {
    if (i > 0 && r_.clock_->Sleep(ctx_, kHeartbeatDelays[i])) {
      cancel_child_();
      return ctx_->Err();
    }
    const api::HeartbeatResult res = r_.o_.API->Heartbeat(ctx_, job_.JobID, req);
    if (res.Err) {
      if (api::IsRevoked(res.Err)) {
        cancel_child_();
        return ErrClientRevoked;
      }
      Logf("heartbeat transport error job={} (try {}/{}): {}", Quote(job_.JobID), i + 1, attempts, res.Err);
      continue;
    }
    const std::string code = res.ErrorBody ? res.ErrorBody->Error : std::string();
    const bool canceled_at = res.ErrorBody && res.ErrorBody->CanceledAt.has_value();
    if (res.Status == 409 && (code == "job_canceled" || canceled_at)) {
      return CanceledByService();
    }
    if (res.Status == 404 && code == "attempt_not_found") {
      return LostAttempt("attempt_not_found", "heartbeat 404 attempt_not_found");
    }
    if (res.Status == 409 && code == "attempt_not_open") {
      return LostAttempt("attempt_not_open", "heartbeat 409 attempt_not_open");
    }
    if (res.Status != 200) {
      Logf("heartbeat non-200 job={}: code={} api_error={} canceled_at={}", Quote(job_.JobID), res.Status, Quote(code),
           canceled_at ? core::FormatRFC3339Nano(*res.ErrorBody->CanceledAt) : std::string("<nil>"));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Error Runner::Supervision::CanceledByService() {
  cancel_child_();
  download::RemovePartial(ctx_, r_.clock_, dest_);
  Logf("download canceled: {}", Quote(display_));
  r_.obs_->DownloadFinished(display_, "abgebrochen");
  r_.obs_->JobCleared();
  Error err = r_.completeWithRetry(ctx_, job_, kStatusCanceled, "job_canceled",
                                   Json{{"dedupe_key", key_}, {"reason", "CANCELED_BY_SERVER"}});
  if (err == ErrClientRevoked) {
    return err;
  }
  return child_->Err();
}

Error Runner::Supervision::LostAttempt(std::string_view code, std::string_view log_code) {
  cancel_child_();
  Logf("{}, giving up job={} attempt={}", log_code, Quote(job_.JobID), Quote(job_.Lease.AttemptID));
  r_.obs_->DownloadFinished(display_, "abgebrochen");
  r_.obs_->JobCleared();
  return core::NewError(std::string(code));
}

Error Runner::Supervision::Outcome(const Error& engine_err, const std::optional<download::Result>& result) {
  if (!engine_err) {
    Logf("download finished: {}", Quote(display_));
    r_.obs_->DownloadFinished(display_, "fertig");
    r_.obs_->JobCleared();
    const std::string file_path = result ? result->FilePath : dest_;
    const int64_t bytes = result ? result->Bytes : 0;
    Json data{{"file_path", file_path},
              {"bytes", bytes},
              {"dedupe_key", key_},
              {"quality_selected", parsed_.Quality.Selected},
              {"quality", Json{{"requested", parsed_.Quality.Requested}, {"selected", parsed_.Quality.Selected}}},
              {"website_url", parsed_.WebsiteURL},
              {"candidate_id", parsed_.CandidateID},
              {"provider", parsed_.Provider}};
    Error err = r_.completeWithRetry(ctx_, job_, kStatusSuccess, "", data);
    if (err && err != ErrClientRevoked) {
      Logf("complete error after success job={} attempt={}: {}", Quote(job_.JobID), Quote(job_.Lease.AttemptID), err);
    }
    return err;
  }

  Logf("download failed: {} err={}", Quote(display_), engine_err);
  Error report;
  // A stop of the run: the engine reports the cancellation, or (XDCC waits)
  // its own timeout code for a wait that the cancellation cut short.
  if (core::Is(engine_err, core::ErrCanceled) || ctx_->Done()) {
    const bool pause = localStopMode(ctx_) == kStopModePause;
    const std::string label = pause ? "pausiert" : "abgebrochen";
    const std::string code = pause ? "client_paused" : "client_shutdown";
    r_.obs_->DownloadFinished(display_, label);
    r_.obs_->JobCleared();
    report = r_.completeWithRetry(ctx_, job_, kStatusRetryable, code,
                                  Json{{"dedupe_key", key_}, {"reason", core::ToUpperASCII(code)}});
  } else {
    r_.obs_->Error(engine_err);
    if (core::Is(engine_err, download::ErrXDCCFilenameMismatch)) {
      const std::string expected = parsed_.IRC ? parsed_.IRC->Filename : std::string();
      report = r_.completeWithRetry(
          ctx_, job_, kStatusNotFoundYet, "filename_mismatch",
          Json{{"expected", expected}, {"offered", download::OfferedFilename(engine_err)}, {"dedupe_key", key_}});
    } else if (engine_err.Message() == "http_404") {
      report = r_.completeWithRetry(ctx_, job_, kStatusRetryable, "http_404",
                                    Json{{"url", parsed_.VideoURL}, {"dedupe_key", key_}});
    } else {
      report = r_.completeWithRetry(ctx_, job_, kStatusRetryable, engine_err.Message(), Json{{"dedupe_key", key_}});
    }
  }
  return report == ErrClientRevoked ? report : engine_err;
}

core::Error Runner::downloadWithHeartbeat(const core::ContextPtr& ctx, const api::LeasedJob& job,
                                          const std::string& dest, const std::string& display,
                                          const download::ParsedInstruction& parsed, const std::string& key) {
  Supervision s(*this, ctx, job, dest, display, parsed, key);
  return s.Run();
}

}  // namespace loomcrest::worker
