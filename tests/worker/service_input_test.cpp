// The worker against hostile service answers: numbers far outside any sane
// range, a wall clock that jumps, job ids that try to leave their path
// segment and texts that try to forge log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "internal/core/format.h"
#include "tests/worker/worker_fixture.h"

namespace loomcrest::worker::wtest {
namespace {

class ServiceInputTest : public WorkerTest {
 protected:
  // While a job runs, its supervisor and the poll loop both sleep on the
  // clock: time moves only once both have caught up with the last step.
  void StepRunning(core::Duration d) {
    ASSERT_TRUE(clock_->WaitForBlocked(2));
    clock_->Advance(d);
  }
  // A runner on svc_ with the scripted engine; settings come from the
  // service when a holder is wanted.
  std::unique_ptr<Runner> NewRunner(bool settings_holder) {
    RunnerOptions o = Options();
    o.Engine = engine_.Engine();
    if (settings_holder) {
      o.RuntimeConfig = runtime::NewConfigManager(api_, runtime::DefaultSettings());
    }
    return std::make_unique<Runner>(o);
  }
  void FinishAndStop(AsyncRun& run) {
    const size_t leases = svc_.RequestsTo(kLeasePath).size();
    engine_.Finish(download::DownloadOutcome{download::Result{Dest("video.mp4"), 10}, download::NewProgress(10), {}});
    ASSERT_TRUE(Eventually([&] { return Completions("j1").size() == 1; }));
    // After its report the runner refreshes its settings and leases again.
    // Stopping it only once that lease was answered leaves no request in
    // flight that could take a reply scripted for the next case.
    ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() > leases; }));
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
  }

  ScriptedEngine engine_;
};

std::string SettingsBody(const std::string& v) {
  return R"({"poll_interval_sec":)" + v + R"(,"heartbeat_interval_sec":)" + v + R"(,"heartbeat_extend_sec":)" + v +
         R"(,"dedupe_claim_ttl_sec":)" + v + "}";
}

// No number in the settings crashes the worker (2^55 s once wrapped to a zero
// interval and divided by it), spins it, or stops its heartbeats.
TEST_F(ServiceInputTest, HostileSettingsKeepHeartbeatsGoing) {
  struct Case {
    std::string value;
    core::Duration every;  // the heartbeat interval that must result
    int64_t extend;        // the lease extension sent with each heartbeat
    int64_t ttl;           // the claim lifetime
  } cases[] = {
      {"36028797018963968", 24h, 86400, 86400},    // 2^55
      {"4611686018427387904", 24h, 86400, 86400},  // 2^62
      {"9223372036854775807", 24h, 86400, 86400},  // INT64_MAX
      {"18446744073709551616", 20s, 600, 1800},    // beyond any integer: refresh fails
      {"-9223372036854775808", 20s, 600, 1800},    // negative: the defaults
      {"0", 20s, 600, 1800},
      {"2.5", 20s, 600, 1800},  // not an integer: refresh fails
      {"1e400", 20s, 600, 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    svc_.ClearRequests();
    clock_ = std::make_shared<core::FakeClock>();
    engine_ = ScriptedEngine();
    svc_.Enqueue(kConfigPath, 200, SettingsBody(c.value));
    svc_.Enqueue(kLeasePath, 200, LeaseBody(SizedJob(1000)));
    svc_.SetHandler(kLeasePath, [](const RecordedRequest&) { return FakeReply::Json(200, NoJobBody(5)); });
    auto r = NewRunner(true);
    auto run = StartRun(*r);
    if (!engine_.WaitStarted()) {
      ADD_FAILURE() << "the download did not start";
      run.cancel();  // a run left going would keep the test from ending
      (void)run.Wait();
      return;
    }
    engine_.Progress()->Downloaded.store(10);
    for (size_t i = 1; i <= 3; ++i) {
      StepRunning(c.every - 1s);
      StepRunning(1s);
      WaitHeartbeats(i);
    }
    FinishAndStop(run);
    auto hb = Heartbeats();
    EXPECT_EQ(hb.size(), 3U);
    for (const auto& h : hb) {
      EXPECT_EQ(h.at("extend_seconds"), c.extend);
    }
    auto claims = svc_.RequestsTo(kClaimPath);
    ASSERT_EQ(claims.size(), 1U);
    EXPECT_EQ(Json::parse(claims[0].body).at("ttl_seconds"), c.ttl);
  }
}

// An empty lease's retry hint waits at most a day and at least a second;
// one that is no integer is a failed lease and backs off.
TEST_F(ServiceInputTest, HostileRetryHintsWaitWithinBounds) {
  struct Case {
    std::string hint;
    core::Duration want;
  } cases[] = {
      {"4611686018427387904", 24h},
      {"36028797018963968", 24h},
      {"9223372036854775807", 24h},
      {"86401", 24h},
      {"1", 1s},
      {"0", 2s},
      {"-9223372036854775808", 2s},
      {"1.5", 500ms},
      {"1e400", 500ms},
      {"\"7\"", 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    svc_.ClearRequests();
    clock_ = std::make_shared<core::FakeClock>();
    svc_.Enqueue(kLeasePath, 200, R"({"job":null,"retry_after_seconds":)" + c.hint + "}");
    auto r = NewRunner(false);
    auto run = StartRun(*r);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    EXPECT_EQ(svc_.RequestsTo(kLeasePath).size(), 1U);
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
    EXPECT_EQ(clock_->Sleeps(), std::vector<core::Duration>{c.want});
  }
}

// Heartbeats are timed on the monotonic clock: the wall clock set back an
// hour (or forward two) mid-download neither stops nor hurries them.
TEST_F(ServiceInputTest, HeartbeatsKeepTheirIntervalWhenTheWallClockJumps) {
  svc_.Enqueue(kLeasePath, 200, LeaseBody(SizedJob(1000)));
  auto r = NewRunner(false);
  auto run = StartRun(*r);
  ASSERT_TRUE(engine_.WaitStarted());
  engine_.Progress()->Downloaded.store(100);

  StepRunning(20s);
  WaitHeartbeats(1);
  clock_->StepWall(-1h);
  StepRunning(20s);
  WaitHeartbeats(2);

  clock_->StepWall(2h);
  const size_t samples = obs_->SampleCount();
  StepRunning(250ms);
  ASSERT_TRUE(obs_->WaitForSamples(samples + 1));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), 2U) << "a wall clock set forward hurried a heartbeat";
  StepRunning(19750ms);
  WaitHeartbeats(3);

  FinishAndStop(run);
  EXPECT_EQ(Heartbeats().size(), 3U);
  // Progress samples keep a sane speed across the jumps (no negative or huge dt).
  for (const auto& s : obs_->Samples()) {
    EXPECT_GE(s.speed, 0.0);
    EXPECT_LE(s.speed, 1000.0);
  }
}

// The 30 s settings refresh also runs on the monotonic clock.
TEST_F(ServiceInputTest, SettingsRefreshIgnoresWallClockJumps) {
  svc_.SetHandler(kLeasePath, [](const RecordedRequest&) { return FakeReply::Json(200, NoJobBody(10)); });
  auto r = NewRunner(true);
  auto run = StartRun(*r);
  const struct {
    core::Duration wall_step;
    size_t want_refreshes;  // after the next pass, 10 s later
  } passes[] = {{-1h, 1}, {0s, 1}, {0s, 2}, {2h, 2}, {-3h, 2}, {0s, 3}};
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 1; }));
  EXPECT_EQ(svc_.RequestsTo(kConfigPath).size(), 1U);
  for (size_t i = 0; i < std::size(passes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->StepWall(passes[i].wall_step);
    clock_->Advance(10s);
    ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == i + 2; }));
    EXPECT_EQ(svc_.RequestsTo(kConfigPath).size(), passes[i].want_refreshes);
  }
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
}

// A job id is one path segment (the completion of "../../register/start"
// once went to /api/client/v1/register/start/complete), and ids and types
// are quoted in the log so an embedded line break forges no line.
TEST_F(ServiceInputTest, JobTextsStayInTheirPlace) {
  struct Case {
    std::string id;
    std::string segment;
    std::string log;
  } cases[] = {
      {"../../register/start", "..%2F..%2Fregister%2Fstart",
       R"(leased job="../../register/start" type="t\nx" attempt="a\r\n")"},
      // The fake's HTTP server refuses a line feed in a path: only the log is checked.
      {"j\n2024/10/01 10:00:00 download finished: \"x\"", "",
       R"(leased job="j\n2024/10/01 10:00:00 download finished: \"x\"" type="t\nx" attempt="a\r\n")"},
  };
  clock_->SetAutoAdvance(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A service per case: a lease cut short by the last case's stop must not
    // take this case's answer.
    loomcrest::testing::FakeService svc;
    Json job = HTTPJob(c.id, "http://127.0.0.1:9/video.mp4");
    job["payload"].erase("download");
    job["type"] = "t\nx";
    job["lease"]["attempt_id"] = "a\r\n";
    svc.Enqueue(kLeasePath, 200, LeaseBody(job));
    svc.SetHandler(kLeasePath, [](const RecordedRequest&) { return FakeReply::Json(200, NoJobBody(5)); });
    RunnerOptions o = Options();
    o.API = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    Runner r(o);
    auto run = StartRun(r);
    ASSERT_TRUE(Eventually([&] { return svc.RequestsTo(kLeasePath).size() >= 2; }));
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);

    if (!c.segment.empty()) {
      size_t completions = 0;
      for (const auto& req : svc.Requests()) {
        if (req.path != kLeasePath) {
          EXPECT_EQ(req.target, "/api/client/v1/jobs/" + c.segment + "/complete");
          ++completions;
        }
      }
      EXPECT_GE(completions, 1U);
    }
    EXPECT_THAT(logs_->Lines(), ::testing::Contains(c.log));
    for (const auto& line : logs_->Lines()) {
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << core::Quote(line);
    }
  }
}

// Sizes and limits at the edge of int64 saturate instead of overflowing.
TEST_F(ServiceInputTest, HugeSizesAndLimitsSaturate) {
  svc_.Enqueue(kConfigPath, 200, R"({"bandwidth_limit_kib_per_sec":9223372036854775807})");
  svc_.Enqueue(kLeasePath, 200, LeaseBody(SizedJob(std::numeric_limits<int64_t>::max())));
  auto r = NewRunner(true);
  auto run = StartRun(*r);
  ASSERT_TRUE(engine_.WaitStarted());
  EXPECT_EQ(engine_.Limit(), std::numeric_limits<int64_t>::max());
  engine_.Progress()->Downloaded.store(1);
  StepRunning(250ms);
  ASSERT_TRUE(obs_->WaitForSamples(1));
  const auto s = obs_->Samples().at(0);
  EXPECT_EQ(s.speed, 4.0);
  EXPECT_EQ(s.eta, std::chrono::floor<std::chrono::seconds>(core::Duration::max()));
  FinishAndStop(run);
}

}  // namespace
}  // namespace loomcrest::worker::wtest
