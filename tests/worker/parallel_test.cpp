// Several jobs at once: the poll loop against the fake service with
// "max_parallel_downloads" above 1, each job's download held by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/download/partfile.h"
#include "tests/worker/worker_fixture.h"

namespace loomcrest::worker::wtest {
namespace {

// One ScriptedEngine per destination file, made on first use.
class EnginePerFile final : public DownloadEngine {
 public:
  download::DownloadOutcome Download(const core::ContextPtr& ctx, const JobPlan& plan,
                                     const download::BandwidthBudgetPtr& budget,
                                     const download::ProgressPtr& progress) override {
    const std::string name = std::filesystem::path(plan.Dest).filename().string();
    {
      std::lock_guard lock(mu_);
      ++runs_[name];
    }
    return For(name).Engine()->Download(ctx, plan, budget, progress);
  }
  // How often a download of name began.
  int Runs(const std::string& name) {
    std::lock_guard lock(mu_);
    return runs_[name];
  }
  ScriptedEngine& For(const std::string& name) {
    std::lock_guard lock(mu_);
    return engines_[name];
  }
  size_t Started() {
    std::lock_guard lock(mu_);
    return engines_.size();
  }

 private:
  std::mutex mu_;
  std::map<std::string, ScriptedEngine> engines_;
  std::map<std::string, int> runs_;
};

class ParallelTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    SetParallel("3");
  }
  void SetParallel(const std::string& n, int64_t limit_kib = 0) {
    svc_.SetHandler(kConfigPath, [n, limit_kib](const RecordedRequest&) {
      return FakeReply::Json(200, R"({"poll_interval_sec":60,"max_parallel_downloads":)" + n +
                                      R"(,"heartbeat_interval_sec":20,"heartbeat_extend_sec":600,)"
                                      R"("dedupe_claim_ttl_sec":1800,"bandwidth_limit_kib_per_sec":)" +
                                      std::to_string(limit_kib) + "}");
    });
  }
  // Queues jobs j1..jn for the files f1..fn; later leases find no job.
  void QueueJobs(int n) {
    for (int i = 1; i <= n; ++i) {
      const std::string id = "j" + std::to_string(i);
      svc_.Enqueue(kLeasePath, 200, LeaseBody(HTTPJob(id, "http://127.0.0.1:9/" + id, File(i))));
    }
  }
  static std::string File(int i) { return "f" + std::to_string(i) + ".mp4"; }
  std::unique_ptr<Runner> NewRunner(StopRequestPtr stop = nullptr) {
    RunnerOptions o = Options();
    o.Engine = engines_;
    o.RuntimeConfig = runtime::NewConfigManager(api_, runtime::DefaultSettings());
    o.Stop = std::move(stop);
    return std::make_unique<Runner>(o);
  }
  // Waits until n downloads run and the loop waits for a free place.
  void WaitRunning(size_t n) {
    ASSERT_TRUE(Eventually([&] { return engines_->Started() >= n; })) << engines_->Started();
    for (size_t i = 1; i <= n; ++i) {
      ASSERT_TRUE(engines_->For(File(static_cast<int>(i))).WaitStarted());
    }
    // n supervisors, and the poll loop on the clock.
    ASSERT_TRUE(clock_->WaitForWaiters(n + 1));
  }
  void Finish(int i) {
    engines_->For(File(i)).Finish(
        download::DownloadOutcome{download::Result{Dest(File(i)), 10}, download::NewProgress(10), {}});
  }
  // A partial file with its sidecar for file i, as an interrupted download leaves it.
  void WritePartial(int i) {
    std::ofstream(download::PartPath(Dest(File(i)))) << "partial";
    std::ofstream(download::MetaPath(Dest(File(i)))) << R"({"url":"http://127.0.0.1:9/x"})";
  }
  bool PartialKept(int i) const { return std::filesystem::exists(download::PartPath(Dest(File(i)))); }

  std::shared_ptr<EnginePerFile> engines_ = std::make_shared<EnginePerFile>();
};

TEST_F(ParallelTest, ThreeRunAtOnceAndACancelEndsOnlyItsJob) {
  QueueJobs(3);
  svc_.SetHandler(HeartbeatPath("j2"),
                  [](const RecordedRequest&) { return FakeReply::Json(409, R"({"error":"job_canceled"})"); });
  auto runner = NewRunner();
  auto run = StartRun(*runner);
  WaitRunning(3);
  EXPECT_EQ(svc_.RequestsTo(kLeasePath).size(), 3u);  // no lease while three run

  clock_->Advance(20s);  // every job's first heartbeat
  ASSERT_TRUE(Eventually([&] { return Completions("j2").size() == 1; }));
  EXPECT_EQ(Completions("j2")[0]["status"], "CANCELED");
  EXPECT_TRUE(Eventually([&] { return engines_->For(File(2)).SawCancel(); }));  // it may wake after the report
  EXPECT_FALSE(engines_->For(File(1)).SawCancel());
  EXPECT_FALSE(engines_->For(File(3)).SawCancel());
  // Its place is free again: the loop leases once more (and finds nothing).
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 4; }));

  Finish(1);
  Finish(3);
  ASSERT_TRUE(Eventually([&] { return Completions("j1").size() == 1 && Completions("j3").size() == 1; }));
  EXPECT_EQ(Completions("j1")[0]["status"], "SUCCESS");
  EXPECT_EQ(Completions("j3")[0]["status"], "SUCCESS");
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
}

TEST_F(ParallelTest, RevocationOnOneJobStopsAllAndKeepsTheirFiles) {
  QueueJobs(3);
  for (int i = 1; i <= 3; ++i) {
    WritePartial(i);
  }
  svc_.SetHandler(HeartbeatPath("j3"), [](const RecordedRequest&) {
    return FakeReply::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})");
  });
  auto runner = NewRunner();
  auto run = StartRun(*runner);
  WaitRunning(3);
  clock_->Advance(20s);
  EXPECT_EQ(run.Wait(), ErrClientRevoked);
  runner.reset();  // joins the download threads
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(engines_->For(File(i)).SawCancel()) << i;
    EXPECT_TRUE(Completions("j" + std::to_string(i)).empty()) << i;
    EXPECT_TRUE(PartialKept(i)) << i;
  }
}

TEST_F(ParallelTest, PauseReportsEachJobOnceAndKeepsAllPartialFiles) {
  QueueJobs(3);
  for (int i = 1; i <= 3; ++i) {
    WritePartial(i);
  }
  auto stop = std::make_shared<StopRequest>();
  auto runner = NewRunner(stop);
  auto run = StartRun(*runner);
  WaitRunning(3);
  stop->Set(StopMode::kPause);
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
  for (int i = 1; i <= 3; ++i) {
    const auto reports = Completions("j" + std::to_string(i));
    ASSERT_EQ(reports.size(), 1u) << i;
    EXPECT_EQ(reports[0]["status"], "RETRYABLE_ERROR");
    EXPECT_EQ(reports[0]["error"], "client_paused");
    EXPECT_TRUE(PartialKept(i)) << i;
  }
  EXPECT_EQ(svc_.RequestsTo(kLeasePath).size(), 3u);
}

TEST_F(ParallelTest, ALoweredLimitWaitsForTheRunningJobs) {
  QueueJobs(4);
  auto runner = NewRunner();
  auto run = StartRun(*runner);
  WaitRunning(3);
  SetParallel("1");
  clock_->Advance(30s);  // the next settings refresh
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kConfigPath).size() == 2; }));

  Finish(1);
  ASSERT_TRUE(Eventually([&] { return Completions("j1").size() == 1; }));
  Finish(2);
  ASSERT_TRUE(Eventually([&] { return Completions("j2").size() == 1; }));
  EXPECT_EQ(svc_.RequestsTo(kLeasePath).size(), 3u);  // still one running: no lease
  Finish(3);
  ASSERT_TRUE(Eventually([&] { return svc_.RequestsTo(kLeasePath).size() == 4; }));
  ASSERT_TRUE(engines_->For(File(4)).WaitStarted());
  Finish(4);
  ASSERT_TRUE(Eventually([&] { return Completions("j4").size() == 1; }));
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
}

TEST_F(ParallelTest, ServiceLimitIsClampedToOneToSixteen) {
  struct Case {
    std::string value;
    size_t running;
    bool logged;
  } cases[] = {{"0", 1, false}, {"-1", 1, false}, {"2", 2, false}, {"1000000000", 16, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    engines_ = std::make_unique<EnginePerFile>();
    svc_.ClearRequests();
    SetParallel(c.value);
    auto leased = std::make_shared<std::atomic<int>>(0);
    svc_.SetHandler(kLeasePath, [leased](const RecordedRequest&) {
      const int k = ++*leased;
      return FakeReply::Json(200, LeaseBody(HTTPJob("j" + std::to_string(k), "http://127.0.0.1:9/x", File(k))));
    });
    const size_t logged_before = logs_->StartingWith("max_parallel_downloads").size();
    {
      auto runner = NewRunner();
      auto run = StartRun(*runner);
      WaitRunning(c.running);
      EXPECT_EQ(svc_.RequestsTo(kLeasePath).size(), c.running);
      run.cancel();
      EXPECT_EQ(run.Wait(), core::ErrCanceled);
    }
    const auto lines = logs_->StartingWith("max_parallel_downloads");
    if (c.logged) {
      ASSERT_EQ(lines.size(), logged_before + 1);
      EXPECT_EQ(lines.back(), "max_parallel_downloads " + c.value + " out of range, using 16");
    } else {
      EXPECT_EQ(lines.size(), logged_before);
    }
  }
}

// Two jobs whose files resolve to the same path: the second waits for the
// first and then finds its file, and never writes or removes the first's.
TEST_F(ParallelTest, OneJobPerDestination) {
  enum class Case { kDifferentKeys, kNoKeys, kPauseWhileWaiting };
  for (Case c : {Case::kDifferentKeys, Case::kNoKeys, Case::kPauseWhileWaiting}) {
    SCOPED_TRACE(static_cast<int>(c));
    engines_ = std::make_shared<EnginePerFile>();
    svc_.ClearRequests();
    std::filesystem::remove(Dest("same.mp4"));
    for (const char* id : {"j1", "j2"}) {
      Json job = HTTPJob(id, "http://127.0.0.1:9/x", "same.mp4");
      if (c == Case::kNoKeys) {
        job["payload"]["download"]["instruction"]["dedupe_key"] = "";
      }
      svc_.Enqueue(kLeasePath, 200, LeaseBody(job));
    }
    auto stop = std::make_shared<StopRequest>();
    auto runner = NewRunner(stop);
    auto run = StartRun(*runner);
    ASSERT_TRUE(engines_->For("same.mp4").WaitStarted());
    ASSERT_TRUE(Eventually([&] { return !logs_->StartingWith("waiting for another job writing").empty(); }));
    std::ofstream(download::PartPath(Dest("same.mp4"))) << "first's bytes";
    if (c == Case::kPauseWhileWaiting) {
      stop->Set(StopMode::kPause);
      run.cancel();
      EXPECT_EQ(run.Wait(), core::ErrCanceled);
      for (const char* id : {"j1", "j2"}) {
        ASSERT_EQ(Completions(id).size(), 1u) << id;
        EXPECT_EQ(Completions(id)[0]["error"], "client_paused") << id;
      }
      EXPECT_TRUE(std::filesystem::exists(download::PartPath(Dest("same.mp4"))));
    } else {
      std::filesystem::rename(download::PartPath(Dest("same.mp4")), Dest("same.mp4"));  // the first's commit
      engines_->For("same.mp4")
          .Finish(download::DownloadOutcome{download::Result{Dest("same.mp4"), 13}, download::NewProgress(13), {}});
      ASSERT_TRUE(Eventually([&] { return Completions("j1").size() == 1 && Completions("j2").size() == 1; }));
      // Either may have come first; the other found its file.
      std::multiset<std::string> reasons;
      for (const char* id : {"j1", "j2"}) {
        EXPECT_EQ(Completions(id)[0]["status"], "SUCCESS") << id;
        reasons.insert(Completions(id)[0]["data"].value("reason", "downloaded"));
      }
      EXPECT_EQ(reasons, (std::multiset<std::string>{"EXISTS", "downloaded"}));
      run.cancel();
      EXPECT_EQ(run.Wait(), core::ErrCanceled);
    }
    EXPECT_EQ(engines_->Runs("same.mp4"), 1);
    logs_->Clear();
  }
}

// While every place is taken and the settings request fails, the loop asks
// again with back-off timed from each attempt and logs the outage once; the
// recovery is logged once too. Ten fake minutes, for one and three places.
TEST_F(ParallelTest, CalmWhileTheServiceIsDown) {
  struct Case {
    const char* name;
    int places;
    bool refused;  // connections refused instead of 503 answers
  } cases[] = {{"503, one place", 1, false}, {"503, three places", 3, false}, {"refused, three places", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engines_ = std::make_shared<EnginePerFile>();
    clock_ = std::make_shared<core::FakeClock>();
    svc_.ClearRequests();
    logs_->Clear();
    SetParallel(std::to_string(c.places));
    QueueJobs(c.places);
    // Local settings with the places, as a refused service never sends them;
    // its settings come from a client of their own, so leases and heartbeats still work.
    api::RuntimeSettings local = runtime::DefaultSettings();
    local.MaxParallelDownloads = c.places;
    RunnerOptions o = Options();
    o.Engine = engines_;
    o.RuntimeConfig = runtime::NewConfigManager(
        c.refused ? api::Client::New("http://127.0.0.1:1", "client-1", "token-1") : api_, local);
    Runner runner(o);
    auto run = StartRun(runner);
    WaitRunning(static_cast<size_t>(c.places));
    svc_.SetHandler(kConfigPath, [](const RecordedRequest&) { return FakeReply::Json(503, R"({"error":"down"})"); });
    const size_t asked_before = svc_.RequestsTo(kConfigPath).size();
    // Steps of 5 s; before each, every thread has caught up and sleeps again.
    const size_t threads = static_cast<size_t>(c.places) + 1;
    for (int s = 0; s < 600; s += 5) {
      ASSERT_TRUE(clock_->WaitForBlocked(threads)) << s;
      clock_->Advance(5s);
    }
    ASSERT_TRUE(clock_->WaitForBlocked(threads));
    const size_t asked = svc_.RequestsTo(kConfigPath).size() - asked_before;
    if (!c.refused) {
      EXPECT_GE(asked, 4u);  // 30 s, then 60, 120, 240, 300 s apart
    }
    EXPECT_LE(asked, 12u);
    EXPECT_EQ(logs_->StartingWith("runtime config refresh failed").size(), 1u);
    if (!c.refused) {
      SetParallel(std::to_string(c.places));
      clock_->Advance(5min);
      ASSERT_TRUE(Eventually([&] { return logs_->StartingWith("runtime config refresh works again").size() == 1; }));
    }
    run.cancel();
    EXPECT_EQ(run.Wait(), core::ErrCanceled);
  }
}

// One job at a time: the settings are refreshed while it runs, so a raised
// limit starts the next job without waiting for the first to end.
TEST_F(ParallelTest, SettingsAreRefreshedWhileTheOnlyJobRuns) {
  SetParallel("1");
  QueueJobs(2);
  auto runner = NewRunner();
  auto run = StartRun(*runner);
  WaitRunning(1);
  SetParallel("2");
  clock_->Advance(30s);
  ASSERT_TRUE(engines_->For(File(2)).WaitStarted());
  EXPECT_FALSE(engines_->For(File(1)).SawCancel());
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
}

// Every job's engine is handed the runner's one budget, at the settings'
// limit; a new limit from a refresh reaches it while the jobs run.
TEST_F(ParallelTest, JobsShareOneBudgetThatFollowsTheSettings) {
  SetParallel("2", 512);
  QueueJobs(2);
  auto runner = NewRunner();
  auto run = StartRun(*runner);
  WaitRunning(2);
  const download::BandwidthBudgetPtr budget = engines_->For(File(1)).Budget();
  ASSERT_TRUE(budget);
  EXPECT_EQ(engines_->For(File(2)).Budget(), budget);
  EXPECT_EQ(budget->Limit(), 512 * 1024);
  SetParallel("2", 0);
  clock_->Advance(30s);
  EXPECT_TRUE(Eventually([&] { return budget->Limit() == 0; }));
  run.cancel();
  EXPECT_EQ(run.Wait(), core::ErrCanceled);
}

}  // namespace
}  // namespace loomcrest::worker::wtest
