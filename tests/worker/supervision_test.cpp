// Download supervision: progress samples, heartbeats and their answers,
// stops during a download, and XDCC jobs against a loopback IRC bot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "internal/core/error.h"
#include "internal/core/format.h"
#include "internal/download/instruction.h"
#include "internal/worker/supervision.h"
#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/worker/worker_fixture.h"

namespace loomcrest::worker::wtest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a single Supervise call on a thread of its own, without the runner's poll loop. The test
// thread plays everything around it: it sets the engine's counters, moves the clock, scripts the
// service's answers and ends or cancels the download, then compares what the service, the observer
// and the log recorded.
class SupervisionTest : public WorkerTest {
 protected:
  // Supervises the job's download on a thread of its own, wired as the
  // Runner wires it from o.
  struct AsyncDownload {
    core::ContextPtr ctx;
    std::function<void()> cancel;
    // Comes from std::async, so its destructor blocks until the supervision has returned. A test
    // that leaves early without finishing or cancelling the download would wait there.
    std::future<core::Error> result;
    bool Ready() { return result.wait_for(0s) == std::future_status::ready; }
    // Takes the result, which a future gives only once: call neither Wait nor Ready after it.
    // After 10 s of real time the test is marked failed and the run cancelled, so that get() below
    // can return and not block the whole test program.
    core::Error Wait() {
      if (result.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "supervision did not return";
        cancel();
      }
      return result.get();
    }
  };

  // Precondition: o has a RuntimeConfig and the job can be planned, since both are dereferenced
  // here. The heartbeat interval and extension are read from the settings once, so a later change
  // of them does not reach this download.
  AsyncDownload StartDownload(const RunnerOptions& o, const Json& job_json) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto plan = PlanJob(ToJob(job_json), o.DownloadDir);
    EXPECT_TRUE(plan.has_value());
    // The plan, the reporter and the Supervision are shared pointers because this function returns
    // while the other thread still uses them.
    auto p = std::make_shared<JobPlan>(*plan);
    auto reporter = std::make_shared<Reporter>(o.API, o.ClientID, o.Clock);
    const api::RuntimeSettings cfg = o.RuntimeConfig->Current();
    // Reports and Stop are raw pointers. The lambda below captures reporter only to keep Reports
    // valid; Stop is not kept by it, so a test that passes a stop signal must hold its own
    // shared_ptr until the supervision has returned. Without one, Stop is null.
    auto with = std::make_shared<Supervision>(Supervision{.API = o.API,
                                                          .ClientID = o.ClientID,
                                                          .Observer = o.Observer,
                                                          .Clock = o.Clock,
                                                          .Reports = reporter.get(),
                                                          .HeartbeatEvery = runtime::HeartbeatInterval(cfg),
                                                          .HeartbeatExtend = cfg.HeartbeatExtendSec,
                                                          .Stop = o.Stop.get()});
    auto engine = DownloadTask::For(*p, o.Engine, nullptr);
    AsyncDownload d{ctx, cancel, {}};
    // The task is passed as a raw pointer and stays with the fixture, because the download thread
    // in it may run on after this lambda has returned.
    d.result = std::async(std::launch::async, [task = task_.get(), ctx, p, reporter, with, engine] {
      return Supervise(ctx, *p, *task, engine, *with);
    });
    return d;
  }

  // StartDownload with the scripted engine and, when given, a stop signal.
  AsyncDownload StartScripted(const Json& job_json, std::shared_ptr<StopRequest> stop = nullptr) {
    // Options() is called in here, so a test that must change the clock or an option after that
    // call uses StartDownload itself.
    RunnerOptions o = Options();
    o.Engine = engine_.Engine();
    o.Stop = std::move(stop);
    return StartDownload(o, job_json);
  }

  // Puts a partial file and its meta file in place by hand, so that a test can tell which endings
  // delete them and which leave them for later.
  void MakePartials() {
    loomcrest::testing::WriteFile(Dest("video.mp4.part"), "partial");
    loomcrest::testing::WriteFile(Dest("video.mp4.part.meta.json"), R"({"url":"http://127.0.0.1:9/video.mp4"})");
  }
  bool PartialsExist() const {
    return fs::exists(Dest("video.mp4.part")) && fs::exists(Dest("video.mp4.part.meta.json"));
  }
  // Not the opposite of PartialsExist: with just one of the two files left, both return false, so
  // a half-done clean-up fails either check.
  bool PartialsGone() const {
    return !fs::exists(Dest("video.mp4.part")) && !fs::exists(Dest("video.mp4.part.meta.json"));
  }

  static download::DownloadOutcome Success(const std::string& dest, int64_t bytes) {
    download::DownloadOutcome out;
    out.result = download::Result{dest, bytes};
    out.progress = download::NewProgress(bytes);
    return out;
  }

  // Declared before task_ and so destroyed after it: the download thread is joined while the
  // engine it runs in still exists.
  ScriptedEngine engine_;
  // The download thread may outlive a supervision; destroying the task joins it.
  std::unique_ptr<DownloadTask> task_ = std::make_unique<DownloadTask>();
};

// The first sample's speed is taken as it is: 250000 bytes in 0.25 s make 1000000 per second. The
// next 500000 bytes in 0.25 s make 2000000, but that counts only with the weight 0.25 / (10 +
// 0.25), about 0.024, which gives about 1024390. The 1250000 bytes left then need 1.22 s, cut to 1
// s.
TEST_F(SupervisionTest, SamplesSmoothSpeedAndEstimateRemainingTime) {
  auto d = StartScripted(SizedJob(2000000));
  ASSERT_TRUE(engine_.WaitStarted());
  auto p = engine_.Progress();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Expected.load(), 2000000);

  p->Downloaded.store(250000);
  Step(250ms);
  // The sample must be in before the counter moves on; otherwise the first sample could already
  // read 750000 and both speeds would be wrong.
  ASSERT_TRUE(obs_->WaitForSamples(1));
  p->Downloaded.store(750000);
  Step(250ms);
  ASSERT_TRUE(obs_->WaitForSamples(2));
  auto s = obs_->Samples();
  EXPECT_EQ(s[0].done, 250000);
  EXPECT_EQ(s[0].total, 2000000);
  EXPECT_DOUBLE_EQ(s[0].speed, 1000000.0);
  EXPECT_EQ(s[0].eta, 1s);  // 1.75 s cut to whole seconds
  EXPECT_NEAR(s[1].speed, 1000000.0 + 0.25 / 10.25 * 1000000.0, 0.01);
  EXPECT_EQ(s[1].eta, 1s);

  engine_.Finish(Success(Dest("video.mp4"), 2000000));
  // An empty core::Error tests as false, so this says that the supervision ended without an error.
  EXPECT_FALSE(d.Wait());
  auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  // The reported size is the one in the engine's outcome. The progress counter still stands at
  // 750000 here.
  EXPECT_EQ(done[0].at("data").at("bytes"), 2000000);
  // Only half a second has passed on the clock, far less than the 20 s to the first heartbeat.
  EXPECT_TRUE(svc_.RequestsTo(HeartbeatPath("j1")).empty());
}

TEST_F(SupervisionTest, PercentWithKnownSizeCapsAtHundredAndNeverFalls) {
  auto d = StartScripted(SizedJob(1000));
  ASSERT_TRUE(engine_.WaitStarted());
  auto p = engine_.Progress();

  // Of 1000 bytes, 100 give 10 percent. 1200 would give 120 and are capped at 100. A counter
  // falling back to 0 would give 0, but the percentage keeps its highest value, 100. bytes_done is
  // neither capped nor held: it is sent as 1200 and then 0.
  const int64_t counts[] = {100, 1200, 0};
  for (size_t i = 0; i < std::size(counts); ++i) {
    p->Downloaded.store(counts[i]);
    Step(20s);
    // Each heartbeat has to arrive before the next count is stored, or it would carry the wrong
    // one.
    WaitHeartbeats(i + 1);
  }
  auto hb = Heartbeats();
  ASSERT_EQ(hb.size(), 3u);
  // 100 bytes over the first 20 s: 5 bytes per second.
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1"))[0].body,
            R"({"client_id":"client-1","attempt_id":"attempt-j1","extend_seconds":600,)"
            R"("progress":{"phase":"downloading","pct":10,"bytes_done":100,"bytes_total":1000,"speed_bps":5},)"
            R"("dedupe_key":"dedupe-j1"})"
            "\n");
  EXPECT_EQ(hb[1]["progress"]["pct"], 100);
  EXPECT_EQ(hb[1]["progress"]["bytes_done"], 1200);
  EXPECT_EQ(hb[2]["progress"]["pct"], 100);
  EXPECT_EQ(hb[2]["progress"]["bytes_done"], 0);

  engine_.Finish(Success(Dest("video.mp4"), 1000));
  EXPECT_FALSE(d.Wait());
}

TEST_F(SupervisionTest, PercentWithoutSizeClimbsOnePerHeartbeatUpToNinetyFive) {
  RunnerOptions o = Options();
  o.Engine = engine_.Engine();
  clock_->SetAutoAdvance(true);  // after Options(): turned on earlier, the beat count below is flaky
  auto d = StartDownload(o, SizedJob(0));
  ASSERT_TRUE(engine_.WaitStarted());
  engine_.Progress()->Downloaded.store(42);
  // The clock runs by itself, so some beats may go out before the count of 42 is stored. 110 beats
  // leave room for 14 such beats and still give the 96 needed below: 1 to 95, and one more to show
  // that the value stays at 95.
  WaitHeartbeats(110);
  engine_.Finish(Success(Dest("video.mp4"), 42));
  EXPECT_FALSE(d.Wait());

  std::vector<int64_t> pcts;
  for (const auto& hb : Heartbeats()) {
    // With an unknown size the field is left out of the heartbeat altogether, not sent as 0.
    EXPECT_FALSE(hb["progress"].contains("bytes_total")) << hb.dump();
    const int64_t pct = hb["progress"]["pct"];
    // Zeros are skipped only before the first positive value. A later fall to 0 is kept in the
    // list and fails the comparison below.
    if (pct > 0 || !pcts.empty()) {  // leading beats may predate the first byte
      pcts.push_back(pct);
    }
  }
  ASSERT_GE(pcts.size(), 96u);
  for (size_t i = 0; i < pcts.size(); ++i) {
    EXPECT_EQ(pcts[i], std::min<int64_t>(static_cast<int64_t>(i) + 1, 95)) << i;
  }
  for (const auto& s : obs_->Samples()) {
    // Without a total there is nothing to estimate from, so the remaining time stays 0 although
    // bytes have arrived.
    EXPECT_EQ(s.eta, 0s);
  }
}

// A request waiting in a bot's queue: its place reaches the observer when it
// changes, and the heartbeats go on as for any download.
TEST_F(SupervisionTest, QueuePlaceIsReportedWhileHeartbeatsGoOn) {
  auto d = StartScripted(SizedJob(0));
  ASSERT_TRUE(engine_.WaitStarted());
  auto p = engine_.Progress();
  ASSERT_TRUE(p);
  auto queue_events = [&] {
    std::vector<std::string> out;
    for (const auto& e : obs_->Events()) {
      if (e.starts_with("DownloadQueued")) {
        out.push_back(e);
      }
    }
    return out;
  };
  // The second 3 is no change and gives no event. kQueuedSomewhere, a place in the queue without a
  // number, reaches the observer as 0, and leaving the queue, further down, as -1. That makes four
  // events from five stored values.
  for (int64_t place : {int64_t{3}, int64_t{3}, int64_t{1}, download::kQueuedSomewhere}) {
    p->QueuePosition.store(place);
    Step(250ms);
    const size_t samples = obs_->SampleCount();
    Step(250ms);
    // Waiting for a fresh sample gives the supervision the chance to see this place before the
    // next one overwrites it; a place that was never sampled would have no event.
    ASSERT_TRUE(obs_->WaitForSamples(samples + 1));
  }
  // The loop above moved the clock by only 2 s in all, so the first heartbeat is still to come and
  // falls into the first of these steps.
  for (size_t beats = 1; beats <= 3; ++beats) {
    Step(20s);
    WaitHeartbeats(beats);
  }
  p->QueuePosition.store(download::kNotQueued);
  p->Downloaded.store(5);
  Step(250ms);
  // The event is recorded on the supervision thread, so the test polls for it. Finishing the
  // download at once could end the supervision before it has seen the request leave the queue.
  ASSERT_TRUE(Eventually([&] { return queue_events().size() == 4; }));
  engine_.Finish(Success(Dest("video.mp4"), 5));
  EXPECT_FALSE(d.Wait());
  EXPECT_THAT(queue_events(), ElementsAre("DownloadQueued(video.mp4,3)", "DownloadQueued(video.mp4,1)",
                                          "DownloadQueued(video.mp4,0)", "DownloadQueued(video.mp4,-1)"));
  for (const auto& hb : Heartbeats()) {
    EXPECT_EQ(hb["extend_seconds"], 600) << hb.dump();
  }
}

TEST_F(SupervisionTest, HeartbeatTransportFailuresAreRetriedAndTheDownloadGoesOn) {
  // A 200 whose body cannot be parsed counts as a transport failure, not as an answer. Four of
  // them use up one heartbeat's tries, which go out at 20, 22, 27 and 37 s.
  for (int i = 0; i < 4; ++i) {
    svc_.Enqueue(HeartbeatPath("j1"), 200, "not json");
  }
  auto d = StartScripted(SizedJob(1000));
  ASSERT_TRUE(engine_.WaitStarted());
  engine_.Progress()->Downloaded.store(10);

  Step(20s);
  WaitHeartbeats(1);
  const core::Duration waits[] = {2s, 5s, 10s};
  for (size_t i = 0; i < std::size(waits); ++i) {
    // Short of its wait the retry is not sent, and progress is still sampled.
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    const size_t samples = obs_->SampleCount();
    Step(waits[i] - 250ms);
    // The new sample proves that the supervision woke up and handled this step. Without it the
    // count below could be right merely because the other thread had not run yet.
    ASSERT_TRUE(obs_->WaitForSamples(samples + 1));
    EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), i + 1);
    Step(250ms);
    WaitHeartbeats(i + 2);
  }
  // The next heartbeat, attempt 1 again, comes a full interval after the
  // abandoned one (at 57 s), not on the 40 s tick right after it.
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  const size_t samples = obs_->SampleCount();
  // Stops at 56.75 s, a quarter of a second short of the next heartbeat at 37 + 20 = 57 s. The 40
  // s mark lies inside this step, so a heartbeat still on the old rhythm would show up as a fifth
  // request.
  Step(19750ms);
  ASSERT_TRUE(obs_->WaitForSamples(samples + 1));
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), 4u);
  Step(250ms);
  WaitHeartbeats(5);
  // Giving up on a heartbeat neither cancels the engine nor ends the supervision.
  EXPECT_FALSE(engine_.SawCancel());
  EXPECT_FALSE(d.Ready());

  auto lines = logs_->StartingWith("heartbeat transport error job=\"j1\" ");
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], StartsWith("heartbeat transport error job=\"j1\" (try " + std::to_string(i + 1) + "/4): "));
  }

  engine_.Finish(Success(Dest("video.mp4"), 1000));
  EXPECT_FALSE(d.Wait());
  ASSERT_EQ(Completions("j1").size(), 1u);
  EXPECT_EQ(Completions("j1")[0].at("status"), "SUCCESS");
}

TEST_F(SupervisionTest, HeartbeatRetriesStopOnceTheDownloadIsDone) {
  svc_.Enqueue(HeartbeatPath("j1"), 200, "not json");
  auto d = StartScripted(SizedJob(1000));
  ASSERT_TRUE(engine_.WaitStarted());
  Step(20s);
  WaitHeartbeats(1);
  ASSERT_TRUE(clock_->WaitForWaiters(1));  // attempt 2 is due in 2 s
  engine_.Finish(Success(Dest("video.mp4"), 1000));
  // Without moving the clock: the pending retry does not hold up the outcome.
  EXPECT_FALSE(d.Wait());
  // The retry is dropped, not sent early: the one request is the heartbeat at 20 s.
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), 1u);
  ASSERT_EQ(Completions("j1").size(), 1u);
  EXPECT_EQ(Completions("j1")[0].at("status"), "SUCCESS");
}

TEST_F(SupervisionTest, FailedSuccessReportIsLoggedAndReturned) {
  // One failure for each of the three tries that the report of a success gets. The download itself
  // went well, yet Supervise returns the report's error, and the summary line is logged once, not
  // once per try.
  for (int i = 0; i < 3; ++i) {
    svc_.Enqueue(CompletePath("j1"), 500, R"({"error":"down"})");
  }
  RunnerOptions o = Options();
  o.Engine = engine_.Engine();
  // Lets the waits between the tries pass by themselves; the test makes no steps of its own.
  clock_->SetAutoAdvance(true);
  auto d = StartDownload(o, SizedJob(10));
  ASSERT_TRUE(engine_.WaitStarted());
  engine_.Finish(Success(Dest("video.mp4"), 10));
  core::Error err = d.Wait();
  EXPECT_THAT(err.Message(), HasSubstr("status=500"));
  EXPECT_EQ(Completions("j1").size(), 3u);
  auto lines = logs_->StartingWith("complete error after success ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"(complete error after success job="j1" attempt="attempt-j1": POST )"));
}

struct HeartbeatCase {
  std::string name;
  FakeReply reply;
  // What the answer must lead to. kCanceled: the download ends, is reported as CANCELED and its
  // partial files are deleted. kLost and kRevoked: it ends without a report and the partial files
  // stay, and after kRevoked the observer is not even told of the end. kIgnored: the download goes
  // on.
  enum Kind { kCanceled, kLost, kRevoked, kIgnored } kind;
  std::string want_log;  // a line that must be logged ("" none)
  std::string want_err;  // for kLost
};

class HeartbeatAnswerTest : public SupervisionTest, public ::testing::WithParamInterface<HeartbeatCase> {};

TEST_P(HeartbeatAnswerTest, ActsOnTheServiceAnswer) {
  const HeartbeatCase& c = GetParam();
  svc_.Enqueue(HeartbeatPath("j1"), c.reply);
  MakePartials();
  auto d = StartScripted(SizedJob(1000));
  ASSERT_TRUE(engine_.WaitStarted());
  engine_.Progress()->Downloaded.store(100);
  Step(20s);
  WaitHeartbeats(1);

  if (c.kind == HeartbeatCase::kIgnored) {
    ASSERT_TRUE(clock_->WaitForWaiters(1));  // back to supervising
    EXPECT_FALSE(d.Ready());
    engine_.Finish(Success(Dest("video.mp4"), 1000));
    EXPECT_FALSE(d.Wait());
    EXPECT_FALSE(engine_.SawCancel());
    auto done = Completions("j1");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("status"), "SUCCESS");
  } else {
    core::Error err = d.Wait();
    // Polled, because the engine runs on its own thread and may notice the cancellation only after
    // the supervision has returned.
    EXPECT_TRUE(Eventually([&] { return engine_.SawCancel(); }));
    auto done = Completions("j1");
    switch (c.kind) {
      case HeartbeatCase::kCanceled:
        EXPECT_EQ(err, core::ErrCanceled);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], (Json{{"status", "CANCELED"},
                                 {"error", "job_canceled"},
                                 {"data", {{"dedupe_key", "dedupe-j1"}, {"reason", "CANCELED_BY_SERVER"}}}}));
        EXPECT_TRUE(PartialsGone());
        EXPECT_THAT(obs_->Events(),
                    ElementsAre("DownloadStarted(video.mp4)", "DownloadFinished(video.mp4,abgebrochen)", "JobCleared"));
        EXPECT_THAT(logs_->Lines(), ::testing::Contains(R"(download canceled: "video.mp4")"));
        break;
      case HeartbeatCase::kLost:
        EXPECT_EQ(err.Message(), c.want_err);
        EXPECT_TRUE(done.empty());
        EXPECT_TRUE(PartialsExist());
        EXPECT_THAT(obs_->Events(),
                    ElementsAre("DownloadStarted(video.mp4)", "DownloadFinished(video.mp4,abgebrochen)", "JobCleared"));
        break;
      case HeartbeatCase::kRevoked:
        EXPECT_EQ(err, ErrClientRevoked);
        EXPECT_TRUE(done.empty());
        EXPECT_TRUE(PartialsExist());
        EXPECT_THAT(obs_->Events(), ElementsAre("DownloadStarted(video.mp4)"));
        break;
      // Never reached: the branch above has already handled this kind.
      case HeartbeatCase::kIgnored:
        break;
    }
  }
  if (!c.want_log.empty()) {
    EXPECT_THAT(logs_->Lines(), ::testing::Contains(c.want_log));
  }
  // Any of the table's answers counts as answered, even a 500 or a 204 without a body, so none of
  // them starts the retries.
  EXPECT_TRUE(logs_->StartingWith("heartbeat transport error").empty());
}

// Status and error code decide together. job_canceled cancels with a 409 but is ignored with a
// 404, and canceled_at turns a 409 attempt_not_open into a cancellation but means nothing with a
// 500. What matches no rule is logged as non-200 and the download goes on.
const HeartbeatCase kHeartbeatCases[] = {
    {"Ok", FakeReply::Json(200, R"({"ok":true})"), HeartbeatCase::kIgnored, "", ""},
    {"Conflict409JobCanceled", FakeReply::Json(409, R"({"error":"job_canceled"})"), HeartbeatCase::kCanceled, "", ""},
    {"Conflict409NotOpenButCanceledAt",
     FakeReply::Json(409, R"({"error":"attempt_not_open","canceled_at":"2024-10-01T09:00:00Z"})"),
     HeartbeatCase::kCanceled, "", ""},
    {"Conflict409AttemptNotOpen", FakeReply::Json(409, R"({"error":"attempt_not_open"})"), HeartbeatCase::kLost,
     R"(heartbeat 409 attempt_not_open, giving up job="j1" attempt="attempt-j1")", "attempt_not_open"},
    {"NotFound404AttemptNotFound", FakeReply::Json(404, R"({"error":"attempt_not_found"})"), HeartbeatCase::kLost,
     R"(heartbeat 404 attempt_not_found, giving up job="j1" attempt="attempt-j1")", "attempt_not_found"},
    {"NotFound404JobCanceled", FakeReply::Json(404, R"({"error":"job_canceled"})"), HeartbeatCase::kIgnored,
     R"(heartbeat non-200 job="j1": code=404 api_error="job_canceled" canceled_at=<nil>)", ""},
    {"Conflict409OtherCode", FakeReply::Json(409, R"({"error":"busy"})"), HeartbeatCase::kIgnored,
     R"(heartbeat non-200 job="j1": code=409 api_error="busy" canceled_at=<nil>)", ""},
    {"NoContent204", FakeReply::Json(204, ""), HeartbeatCase::kIgnored,
     R"(heartbeat non-200 job="j1": code=204 api_error="" canceled_at=<nil>)", ""},
    {"ServerError500WithCanceledAt", FakeReply::Json(500, R"({"error":"x","canceled_at":"2024-10-01T09:00:00Z"})"),
     HeartbeatCase::kIgnored, R"(heartbeat non-200 job="j1": code=500 api_error="x" canceled_at=2024-10-01T09:00:00Z)",
     ""},
    {"Forbidden403Revoked", FakeReply::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})"), HeartbeatCase::kRevoked,
     "", ""},
};

// The name becomes part of the test's name, so it must be unique in the table and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, HeartbeatAnswerTest, ::testing::ValuesIn(kHeartbeatCases),
                         [](const auto& info) { return info.param.name; });

// A stop while a heartbeat waits for its retry is reported like any other
// stop during the download: once, and without the retry.
TEST_F(SupervisionTest, StopDuringAHeartbeatRetryWaitIsReportedOnce) {
  svc_.Enqueue(HeartbeatPath("j1"), 200, "not json");
  auto stop = std::make_shared<StopRequest>();
  auto d = StartScripted(SizedJob(1000), stop);
  ASSERT_TRUE(engine_.WaitStarted());
  Step(20s);
  WaitHeartbeats(1);
  ASSERT_TRUE(clock_->WaitForWaiters(1));  // the 2 s wait before attempt 2
  // The mode has to be set before the cancellation, because the supervision looks at it once its
  // context has ended. The clock is not moved again, so the 2 s wait must be ended by the
  // cancellation itself.
  stop->Set(StopMode::kPause);
  d.cancel();
  EXPECT_EQ(d.Wait(), core::ErrCanceled);
  EXPECT_TRUE(Eventually([&] { return engine_.SawCancel(); }));
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), 1u);
  const auto done = Completions("j1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["error"], "client_paused");
  EXPECT_THAT(obs_->Events(),
              ElementsAre("DownloadStarted(video.mp4)", "DownloadFinished(video.mp4,pausiert)", "JobCleared"));
  EXPECT_TRUE(logs_->StartingWith("complete retry").empty());
}

// label is the text the observer gets with DownloadFinished. code is the error in the completion,
// and its reason is the same text in capitals: client_paused becomes CLIENT_PAUSED.
struct InFlightStopCase {
  std::string name;
  StopMode mode;
  std::string label;
  std::string code;
};

class HeartbeatInFlightStopTest : public SupervisionTest, public ::testing::WithParamInterface<InFlightStopCase> {};

// A stop that ends the heartbeat request in flight is the stop itself, not a
// transport failure: the download ends as on any other stop during it.
TEST_P(HeartbeatInFlightStopTest, EndsTheDownloadAsTheStop) {
  const InFlightStopCase& c = GetParam();
  // The service takes the request but never answers, so that the cancellation below finds it still
  // in flight.
  svc_.Enqueue(HeartbeatPath("j1"), FakeReply::Hang());
  MakePartials();
  auto stop = std::make_shared<StopRequest>();
  auto d = StartScripted(SizedJob(1000), stop);
  ASSERT_TRUE(engine_.WaitStarted());
  Step(20s);
  WaitHeartbeats(1);  // received, never answered
  stop->Set(c.mode);
  d.cancel();
  EXPECT_EQ(d.Wait(), core::ErrCanceled);

  EXPECT_THAT(obs_->Events(),
              ElementsAre("DownloadStarted(video.mp4)", "DownloadFinished(video.mp4," + c.label + ")", "JobCleared"));
  EXPECT_EQ(logs_->StartingWith(R"(download failed: "video.mp4" err=)").size(), 1u);
  EXPECT_TRUE(logs_->StartingWith("heartbeat transport error").empty());
  EXPECT_EQ(svc_.RequestsTo(HeartbeatPath("j1")).size(), 1u);
  EXPECT_THAT(Completions("j1"),
              ElementsAre(Json{{"status", "RETRYABLE_ERROR"},
                               {"error", c.code},
                               {"data", {{"dedupe_key", "dedupe-j1"}, {"reason", core::ToUpperASCII(c.code)}}}}));
  // A stop is reported as retryable and both partial files stay, unlike after a cancellation by
  // the service.
  EXPECT_TRUE(PartialsExist());
}

const InFlightStopCase kInFlightStopCases[] = {
    {"Pause", StopMode::kPause, "pausiert", "client_paused"},
    {"Shutdown", StopMode::kShutdown, "abgebrochen", "client_shutdown"},
};

INSTANTIATE_TEST_SUITE_P(Table, HeartbeatInFlightStopTest, ::testing::ValuesIn(kInFlightStopCases),
                         [](const auto& info) { return info.param.name; });

// A service that fails the report of a stop gets one attempt: no retry
// waits hold up the end of the stopped run.
TEST_F(SupervisionTest, FailedReportOfAStopIsNotRetried) {
  // One failure is enough, as the log line below counts 1/1 where a success report gets three
  // tries. The clock stands still in this test, so a wait before another try would keep d.Wait()
  // from returning in time.
  svc_.Enqueue(CompletePath("j1"), 500, R"({"error":"down"})");
  auto stop = std::make_shared<StopRequest>();
  auto d = StartScripted(SizedJob(1000), stop);
  ASSERT_TRUE(engine_.WaitStarted());
  stop->Set(StopMode::kPause);
  d.cancel();
  EXPECT_EQ(d.Wait(), core::ErrCanceled);
  EXPECT_EQ(Completions("j1").size(), 1u);
  auto lines = logs_->StartingWith("complete retry ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              StartsWith(R"(complete retry 1/1 failed job="j1" attempt="attempt-j1" status=RETRYABLE_ERROR )"));
}

TEST_F(SupervisionTest, DownloadThreadMayOutliveTheSupervision) {
  svc_.Enqueue(HeartbeatPath("j1"), 409, R"({"error":"job_canceled"})");
  // The engine notices the cancellation but does not return until Unblock, which leaves the
  // download thread running after its supervision.
  engine_.HoldAfterCancel();
  auto d = StartScripted(SizedJob(1000));
  ASSERT_TRUE(engine_.WaitStarted());
  Step(20s);
  EXPECT_EQ(d.Wait(), core::ErrCanceled);
  // The supervision has returned; the engine still runs and then writes its
  // progress and outcome into the state it shares.
  EXPECT_TRUE(Eventually([&] { return engine_.SawCancel(); }));
  EXPECT_FALSE(engine_.Returned());
  engine_.Unblock();
  EXPECT_TRUE(Eventually([&] { return engine_.Returned(); }));
  // Must come after Unblock: joining a thread that is still held would never end.
  task_.reset();  // joins the finished download thread
  // The late outcome of the engine leads to no second report.
  EXPECT_EQ(Completions("j1").size(), 1u);
}

// ---------------------------------------------------------------------------
// Stops during a real HTTP download

// The report of the stop goes out although the run context is cancelled.
TEST_F(SupervisionTest, PauseOrShutdownDuringADownloadKeepsPartialFilesAndIsReported) {
  struct Case {
    std::string name;
    StopMode mode;
    std::string label;
    std::string code;
  };
  // The last row cancels without setting a mode, which is reported just like a shutdown.
  const Case cases[] = {
      {"Pause", StopMode::kPause, "pausiert", "client_paused"},
      {"Shutdown", StopMode::kShutdown, "abgebrochen", "client_shutdown"},
      {"NoStopMode", StopMode::kNone, "abgebrochen", "client_shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loomcrest::testing::FakeService svc;
    // Announces a body of 10000 bytes and stalls after 4096, so the download is reliably in the
    // middle when the stop comes.
    svc.SetHandler("/files/video.mp4", [](const RecordedRequest&) {
      FakeReply rep = FakeReply::Json(200, std::string(10000, 'p'));
      rep.content_type = "application/octet-stream";
      rep.hang_after_body_bytes = 4096;
      return rep;
    });
    TempDir dir;
    auto obs = std::make_shared<RecordingObserver>();
    auto logs = std::make_shared<LogCapture>();
    core::SetLogSinks({logs});
    RunnerOptions o = Options();
    o.API = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    download::HTTPClientOptions http;
    http.BufferSize = 4096;  // the first chunk reaches the partial file at once
    o.Engine = NewDownloadEngine(std::make_shared<download::HTTPClient>(http), "", o.Clock);
    o.DownloadDir = dir.str();
    o.Observer = obs;
    auto stop = std::make_shared<StopRequest>();
    o.Stop = stop;
    const std::string dest = (dir.path() / "video.mp4").string();
    auto d = StartDownload(o, HTTPJob("j1", svc.BaseURL() + "/files/video.mp4"));
    // Declared after d and so destroyed before it: if an assertion below leaves the test, the run
    // is cancelled first, and the destructor of d's future does not wait for a stalled download.
    struct CancelOnExit {
      std::function<void()> fn;
      ~CancelOnExit() { fn(); }
    } stop_on_failure{d.cancel};
    ASSERT_TRUE(Eventually([&] {
      // The partial file may not exist yet. With an error code file_size does not throw but
      // returns a value other than 4096, so the polling simply goes on.
      std::error_code ec;
      return fs::file_size(dest + ".part", ec) == 4096;
    }));
    stop->Set(c.mode);  // as the service does: the mode first, then the cancellation
    d.cancel();
    // Checked before get(), which would otherwise block without limit if the stop were not
    // noticed.
    ASSERT_EQ(d.result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(d.result.get());

    EXPECT_THAT(obs->Events(),
                ElementsAre("DownloadStarted(video.mp4)", "DownloadFinished(video.mp4," + c.label + ")", "JobCleared"));
    EXPECT_EQ(logs->StartingWith(R"(download failed: "video.mp4" err=)").size(), 1u);
    EXPECT_TRUE(logs->StartingWith("complete retry ").empty());
    auto done = svc.RequestsTo(CompletePath("j1"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(ResultOf(done[0]),
              (Json{{"status", "RETRYABLE_ERROR"},
                    {"error", c.code},
                    {"data", {{"dedupe_key", "dedupe-j1"}, {"reason", core::ToUpperASCII(c.code)}}}}));
    EXPECT_TRUE(fs::exists(dest + ".part"));
    EXPECT_TRUE(fs::exists(dest + ".part.meta.json"));
    EXPECT_FALSE(fs::exists(dest));
    svc.ReleaseHanging();
    // Has to happen while this case's service and directory still exist, since the download thread
    // may be using them. The next case starts with a fresh task.
    task_ = std::make_unique<DownloadTask>();  // joins this case's download thread
  }
}

// ---------------------------------------------------------------------------
// XDCC jobs end to end, against a loopback IRC server and bot

class XDCCJobTest : public WorkerTest {
 protected:
  // Builds on an HTTP job without a URL and turns it into an XDCC one. The file name is used
  // twice: as the name the bot must offer and as the name of the finished file.
  Json XDCCJob(const std::string& filename) {
    Json job = HTTPJob("x1", "");
    auto& in = job["payload"]["download"]["instruction"];
    in["mode"] = "xdcc";
    in["dedupe_key"] = "dedupe-x1";
    in["irc"] = {{"host", "127.0.0.1"}, {"port", irc_.port()}, {"tls", false},        {"channel", "#chan"},
                 {"bot", "Bot"},        {"package", 7},        {"filename", filename}};
    in["output"]["filename_video"] = filename;
    return job;
  }

  // Plays the IRC server and the bot: registers the client, waits for the
  // pack request, offers `offered` and, when asked to, sends content.
  enum class BotMode { kTransfer, kOfferOnly, kSilent };
  // Meant for a thread of its own, as its reads block. It returns once the client has closed the
  // IRC connection, so a test joins it after the run has ended.
  void Bot(const std::string& offered, const std::string& content, BotMode mode) {
    auto c = irc_.Accept();
    if (!c) {
      return;
    }
    auto nick = c->ReadLine();
    nick_line_ = nick.value_or("");
    c->ReadLine();  // USER
    c->SendLine(":irc.test 001 tester :Welcome");
    // Skips whatever else the client sends, such as its join, until the request for pack 7, the
    // number in XDCCJob. The loop also ends when the client hangs up.
    for (auto line = c->ReadLine(); line; line = c->ReadLine()) {
      if (line->starts_with("PRIVMSG Bot :XDCC SEND 7")) {
        requested_ = true;
        break;
      }
    }
    if (mode == BotMode::kSilent) {
      // Keeps the connection open without an offer; the client goes on waiting until it is
      // stopped.
      c->WaitClosed();
      return;
    }
    loomcrest::testing::Listener dcc;
    c->SendLine(
        loomcrest::testing::DCCOfferLine("Bot", "tester", offered, dcc.port(), static_cast<int64_t>(content.size())));
    if (mode == BotMode::kTransfer) {
      auto d = dcc.Accept();
      if (d) {
        d->Send(content);
        // A DCC receiver acknowledges the bytes received so far as a 32-bit number. Closing only
        // after the full count, 50000 for the transfer test, makes sure that the content has
        // arrived.
        d->AwaitWord(static_cast<uint32_t>(content.size()));
        d->Close();
      }
    }
    c->WaitClosed();
  }

  core::Error RunOneJob(const Json& job) {
    RunnerOptions o = Options();
    // The spaces around the nickname are deliberate: it must be trimmed before it is sent, as the
    // check for "NICK tester" shows. There is no HTTP client because these jobs do not need one.
    o.Engine = NewDownloadEngine(nullptr, " tester ", clock_);
    return RunJob(o, job);
  }

  loomcrest::testing::Listener irc_;
  // Written by the bot's thread without a lock, so read it only after joining that thread.
  // requested_ is atomic because a test polls it while the bot is running.
  std::string nick_line_;
  std::atomic<bool> requested_{false};
};

TEST_F(XDCCJobTest, DownloadsThePackAndReportsSuccess) {
  const std::string content(50000, 'z');
  std::thread bot([&] { Bot("show.mkv", content, BotMode::kTransfer); });
  // The run ends by cancellation even when the job succeeded; how the job went is seen in its
  // completion.
  EXPECT_EQ(RunOneJob(XDCCJob("show.mkv")), core::ErrCanceled);
  bot.join();

  EXPECT_EQ(nick_line_, "NICK tester");
  EXPECT_EQ(loomcrest::testing::ReadFile(Dest("show.mkv")), content);
  auto done = Completions("x1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("status"), "SUCCESS");
  EXPECT_EQ(done[0].at("data").at("file_path"), Dest("show.mkv"));
  EXPECT_EQ(done[0].at("data").at("bytes"), 50000);
  EXPECT_EQ(done[0].at("data").at("dedupe_key"), "dedupe-x1");
  EXPECT_THAT(obs_->Events(),
              ElementsAre("Poll(true)", "JobLeased(x1,download)", "DownloadStarted(show.mkv)",
                          "DownloadFinished(show.mkv,fertig)", "JobCleared", "Poll(true)", "JobCleared"));
}

TEST_F(XDCCJobTest, AnotherOfferedNameIsNotFoundYet) {
  // The offered name differs only in the case of its extension, and that is enough for a mismatch:
  // names are compared exactly. The bot offers the file but never accepts a connection for it.
  std::thread bot([&] { Bot("show.MKV", "", BotMode::kOfferOnly); });
  EXPECT_EQ(RunOneJob(XDCCJob("show.mkv")), core::ErrCanceled);
  bot.join();

  auto done = Completions("x1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0],
            (Json{{"status", "NOT_FOUND_YET"},
                  {"error", "filename_mismatch"},
                  {"data", {{"expected", "show.mkv"}, {"offered", "show.MKV"}, {"dedupe_key", "dedupe-x1"}}}}));
  EXPECT_FALSE(fs::exists(Dest("show.mkv")));
  auto ev = obs_->Events();
  EXPECT_THAT(ev, ::testing::Contains(StartsWith("Error(xdcc_filename_mismatch: expected=\"show.mkv\"")));
  // The observer gets an error with both names in place of an end of the download.
  for (const auto& e : ev) {
    EXPECT_THAT(e, ::testing::Not(StartsWith("DownloadFinished")));
  }
}

// The engine reports a stop during the wait for the offer as its own timeout
// code; it is still a pause of the run, not a failed download.
TEST_F(XDCCJobTest, PauseWhileWaitingForTheOfferIsReportedAsPause) {
  std::thread bot([&] { Bot("", "", BotMode::kSilent); });
  svc_.Enqueue(kLeasePath, 200, LeaseBody(XDCCJob("show.mkv")));
  RunnerOptions o = Options();
  o.Engine = NewDownloadEngine(nullptr, "tester", clock_);
  auto stop = std::make_shared<StopRequest>();
  o.Stop = stop;
  Runner r(o);
  auto run = StartRun(r);
  // The bot has the request and stays silent, so the pause is certain to fall into the wait for
  // the offer.
  ASSERT_TRUE(Eventually([&] { return requested_.load(); }));
  stop->Set(StopMode::kPause);
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
  // Safe from blocking only after run.Wait(): the silent bot leaves when the client closes its
  // connection.
  bot.join();

  EXPECT_THAT(obs_->Events(), ElementsAre("Poll(true)", "JobLeased(x1,download)", "DownloadStarted(show.mkv)",
                                          "DownloadFinished(show.mkv,pausiert)", "JobCleared"));
  EXPECT_TRUE(logs_->StartingWith("complete retry ").empty());
  auto done = Completions("x1");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("error"), "client_paused");
}

}  // namespace
}  // namespace loomcrest::worker::wtest
