// Shared pieces of the worker tests: a log capture, a recording observer, a
// scripted download engine, job builders and a fixture wiring a Runner to the
// fake planning service with a driven clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/download.h"
#include "internal/observe/observer.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/runner.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::worker::wtest {

using namespace std::chrono_literals;
using core::json::Json;
using loomcrest::testing::FakeReply;
using loomcrest::testing::FakeService;
using loomcrest::testing::LogCapture;
using loomcrest::testing::RecordedRequest;
using loomcrest::testing::TempDir;

inline constexpr char kLeasePath[] = "/api/client/v1/jobs/lease";
inline constexpr char kClaimPath[] = "/api/client/v1/dedupe/claim";
inline constexpr char kConfigPath[] = "/api/client/v1/config";
inline std::string HeartbeatPath(const std::string& job) { return "/api/client/v1/jobs/" + job + "/heartbeat"; }
inline std::string CompletePath(const std::string& job) { return "/api/client/v1/jobs/" + job + "/complete"; }

// Polls pred (real time, 1 ms steps) until it holds or the timeout passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct ProgressSample {
  int64_t done = 0;
  int64_t total = 0;
  double speed = 0;
  core::Duration eta{};
};

// Records every observer call as a short text ("Poll(true)", "JobCleared", ...);
// a finished download shows the word of its state.
class RecordingObserver final : public observe::Observer {
 public:
  void DownloadFinished(std::string_view /*job_id*/, std::string_view target, observe::DownloadState state) override {
    Add("DownloadFinished(" + std::string(target) + "," + std::string(observe::DownloadStateWord(state)) + ")");
  }
  void DownloadProgress(std::string_view /*job_id*/, std::string_view /*target*/, int64_t downloaded, int64_t total,
                        double speed, core::Duration eta) override {
    {
      std::lock_guard lock(mu_);
      samples_.push_back({downloaded, total, speed, eta});
    }
    cv_.notify_all();
  }
  void DownloadStarted(std::string_view /*job_id*/, std::string_view target) override {
    Add("DownloadStarted(" + std::string(target) + ")");
  }
  void DownloadQueued(std::string_view /*job_id*/, std::string_view target, int64_t place) override {
    Add("DownloadQueued(" + std::string(target) + "," + std::to_string(place) + ")");
  }
  void Error(const core::Error& err) override { Add("Error(" + err.Message() + ")"); }
  void JobCleared(std::string_view /*job_id*/) override { Add("JobCleared"); }
  void JobLeased(std::string_view id, std::string_view type) override {
    Add("JobLeased(" + std::string(id) + "," + std::string(type) + ")");
  }
  void Poll(bool ok, const core::Time& /*at*/, const core::Error& /*err*/) override {
    Add(ok ? "Poll(true)" : "Poll(false)");
  }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<ProgressSample> Samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  size_t SampleCount() const {
    std::lock_guard lock(mu_);
    return samples_.size();
  }
  bool WaitForSamples(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return samples_.size() >= n; });
  }

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<ProgressSample> samples_;
};

// A download engine driven by the test: it publishes the progress handle and
// its context, then blocks until Finish() or, after its context ended, until
// Unblock() when hold_after_cancel is set.
class ScriptedEngine {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    download::ProgressPtr progress;
    core::ContextPtr ctx;
    bool started = false;
    bool finished = false;
    bool hold_after_cancel = false;
    bool unblocked = false;
    bool saw_cancel = false;
    bool returned = false;
    download::BandwidthBudgetPtr budget;  // the budget the engine was given
    download::DownloadOutcome outcome;
  };

  ScriptedEngine() : s_(std::make_shared<State>()) {}

  // An engine for RunnerOptions::Engine that runs every download as scripted.
  std::shared_ptr<DownloadEngine> Engine() { return std::make_shared<scripted>(s_); }

  bool WaitStarted() {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, 5s, [&] { return s_->started; });
  }
  download::ProgressPtr Progress() {
    std::lock_guard lock(s_->mu);
    return s_->progress;
  }
  download::BandwidthBudgetPtr Budget() {
    std::lock_guard lock(s_->mu);
    return s_->budget;
  }
  // The limit of the budget the engine was given; 0 without one.
  int64_t Limit() {
    std::lock_guard lock(s_->mu);
    return s_->budget ? s_->budget->Limit() : 0;
  }
  void HoldAfterCancel() {
    std::lock_guard lock(s_->mu);
    s_->hold_after_cancel = true;
  }
  void Finish(download::DownloadOutcome out) {
    {
      std::lock_guard lock(s_->mu);
      s_->outcome = std::move(out);
      s_->finished = true;
    }
    s_->cv.notify_all();
  }
  void Unblock() {
    {
      std::lock_guard lock(s_->mu);
      s_->unblocked = true;
    }
    s_->cv.notify_all();
  }
  bool SawCancel() {
    std::lock_guard lock(s_->mu);
    return s_->saw_cancel;
  }
  bool Returned() {
    std::lock_guard lock(s_->mu);
    return s_->returned;
  }

 private:
  class scripted final : public DownloadEngine {
   public:
    explicit scripted(std::shared_ptr<State> s) : s_(std::move(s)) {}
    download::DownloadOutcome Download(const core::ContextPtr& ctx, const JobPlan& /*plan*/,
                                       const download::BandwidthBudgetPtr& budget,
                                       const download::ProgressPtr& progress) override {
      return Body(s_, ctx, progress, budget);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static download::DownloadOutcome Body(const std::shared_ptr<State>& s, const core::ContextPtr& ctx,
                                        const download::ProgressPtr& p, const download::BandwidthBudgetPtr& budget) {
    // Registered before the lock is taken: an already cancelled context runs
    // the callback at once on this thread.
    auto reg = ctx->OnCancel([s] {
      std::lock_guard l(s->mu);
      s->cv.notify_all();
    });
    std::unique_lock lock(s->mu);
    s->progress = p;
    s->ctx = ctx;
    s->budget = budget;
    s->started = true;
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return s->finished || ctx->Done(); });
    download::DownloadOutcome out;
    if (s->finished) {
      out = s->outcome;
    } else {
      s->saw_cancel = true;
      s->cv.wait(lock, [&] { return !s->hold_after_cancel || s->unblocked; });
      // Late writes after the supervision may have returned.
      p->Downloaded.fetch_add(1);
      out.progress = p;
      out.err = ctx->Err();
    }
    s->returned = true;
    s->cv.notify_all();
    return out;
  }

  std::shared_ptr<State> s_;
};

// The "job" object of a lease answer for an HTTP download of url.
inline Json HTTPJob(const std::string& id, const std::string& url, const std::string& filename = "video.mp4") {
  return Json::parse(FakeService::LeaseJobBody(id, url, filename))["job"];
}

inline std::string LeaseBody(const Json& job, int64_t retry_after = 0) {
  return Json{{"job", job}, {"retry_after_seconds", retry_after}}.dump();
}

inline std::string NoJobBody(int64_t retry_after) {
  return Json{{"job", nullptr}, {"retry_after_seconds", retry_after}}.dump();
}

inline api::LeasedJob ToJob(const Json& j) {
  api::LeasedJob job;
  core::Error err = api::ReadJSON(j, &job);
  EXPECT_FALSE(err) << err;
  return job;
}

// An HTTP job for a source that is never fetched (tests use a scripted
// engine), with the given expected size.
inline Json SizedJob(int64_t expected, const std::string& id = "j1") {
  Json job = HTTPJob(id, "http://127.0.0.1:9/video.mp4");
  job["payload"]["download"]["instruction"]["expected_size"] = expected;
  return job;
}

// The "result" object of a recorded completion request.
inline Json ResultOf(const RecordedRequest& r) { return Json::parse(r.body).at("result"); }

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogSinks({logs_});
    // The service sends no settings unless a test scripts them, so a runner
    // keeps those of Options().
    svc_.SetHandler(kConfigPath,
                    [](const RecordedRequest&) { return FakeReply::Json(404, R"({"error":"not_found"})"); });
  }
  void TearDown() override { core::SetLogSinks({core::StderrSink()}); }

  // The defaults with an idle poll every 2 s.
  static api::RuntimeSettings LocalSettings() {
    api::RuntimeSettings s = runtime::DefaultSettings();
    s.PollIntervalSec = 2;
    return s;
  }

  RunnerOptions Options() {
    RunnerOptions o;
    o.API = api_;
    o.Engine = NewDownloadEngine(std::make_shared<download::HTTPClient>(), "", clock_);
    o.ClientID = "client-1";
    o.DownloadDir = dir_.str();
    o.RuntimeConfig = runtime::NewConfigManager(api_, LocalSettings());
    o.Observer = obs_;
    o.Clock = clock_;
    o.Rand = [] { return 0.5; };  // no jitter
    return o;
  }

  // Serves content at path on the fake service (an HTTP download source).
  void ServeFile(const std::string& path, const std::string& content, size_t hang_after = 0) {
    svc_.SetHandler(path, [content, hang_after](const RecordedRequest&) {
      FakeReply r;
      r.status = 200;
      r.body = content;
      r.content_type = "application/octet-stream";
      r.hang_after_body_bytes = hang_after;
      return r;
    });
  }
  std::string URL(const std::string& path) const { return svc_.BaseURL() + path; }
  std::string Dest(const std::string& name) const { return (dir_.path() / name).string(); }

  // The bodies of the heartbeats for job j1, in order.
  std::vector<Json> Heartbeats() const {
    std::vector<Json> out;
    for (const auto& r : svc_.RequestsTo(HeartbeatPath("j1"))) {
      out.push_back(Json::parse(r.body));
    }
    return out;
  }
  void WaitHeartbeats(size_t n) {
    ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(HeartbeatPath("j1")).size() >= n; })) << n;
  }
  // Waits until the worker waits on the clock again, then moves it.
  void Step(core::Duration d) {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(d);
  }

  std::vector<Json> Completions(const std::string& job) const {
    std::vector<Json> out;
    for (const auto& r : svc_.RequestsTo(CompletePath(job))) {
      out.push_back(ResultOf(r));
    }
    return out;
  }

  // Runs r.Run on a thread of its own.
  struct AsyncRun {
    core::ContextPtr ctx;
    std::function<void()> cancel;
    std::future<core::Error> result;
    core::Error Wait() {
      if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "Run did not return";
        cancel();
      }
      return result.get();
    }
  };
  static AsyncRun StartRun(Runner& r) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    AsyncRun run{ctx, cancel, {}};
    run.result = std::async(std::launch::async, [&r, ctx] { return r.Run(ctx); });
    return run;
  }

  // Runs a Runner made from o on one leased job: the lease answers job, then
  // no job; returns Run's result once it waits idle again and is stopped.
  core::Error RunJob(const RunnerOptions& o, const Json& job) {
    svc_.Enqueue(kLeasePath, 200, LeaseBody(job));
    svc_.Enqueue(kLeasePath, 200, NoJobBody(7));
    Runner r(o);
    auto run = StartRun(r);
    EXPECT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 2; }, 10s));
    EXPECT_TRUE(clock_->WaitForWaiters(1));
    run.cancel();
    return run.Wait();
  }

  FakeService svc_;
  TempDir dir_;
  api::ClientPtr api_ = api::Client::New(svc_.BaseURL(), "client-1", "token-1");
  std::shared_ptr<core::FakeClock> clock_ = std::make_shared<core::FakeClock>();
  std::shared_ptr<RecordingObserver> obs_ = std::make_shared<RecordingObserver>();
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
};

}  // namespace loomcrest::worker::wtest
