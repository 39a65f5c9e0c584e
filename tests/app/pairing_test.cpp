#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/pairing.h"
#include "internal/app/service.h"
#include "internal/core/json.h"
#include "internal/core/timefmt.h"
#include "tests/app/app_test_util.h"
#include "tests/support/log_capture.h"

namespace loomcrest::app {
namespace {

using loomcrest::testing::FakeReply;
using std::chrono::seconds;
using testing::Eventually;
using testing::ServiceFixture;

TEST(NormalizeArchTest, MapsToServiceNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"386", "386"},         {"x86", "386"},           {"i386", "386"},        {"I686", "386"},
      {"arm", "arm"},         {"amd64", "amd64"},       {"x86_64", "amd64"},    {"arm64", "arm64"},
      {" AARCH64 ", "arm64"}, {" Sparc64", " Sparc64"}, {"riscv64", "riscv64"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeArch(c.in), c.want) << "input " << c.in;
  }
#if defined(__x86_64__)
  EXPECT_EQ(normalizeArch(buildArch()), "amd64");
#endif
#if defined(__linux__)
  EXPECT_EQ(buildPlatform(), "linux");
#elif defined(__APPLE__)
  EXPECT_EQ(buildPlatform(), "darwin");
#endif
}

constexpr const char* kStart = "/api/client/v1/register/start";
constexpr const char* kPoll = "/api/client/v1/register/poll";

std::string StartBody(const std::string& id, const std::string& code, int poll_after) {
  return R"({"pairing_id":")" + id + R"(","pairing_code":")" + code +
         R"(","expires_at":"2030-01-01T00:10:00Z","poll_after_seconds":)" + std::to_string(poll_after) + "}";
}
std::string PollBody(const std::string& status, int poll_after = 0, const std::string& extra = "") {
  return R"({"status":")" + status + R"(","poll_after_seconds":)" + std::to_string(poll_after) + extra + "}";
}

class PairingTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    cfg_->ClientID.clear();
    cfg_->ClientToken.clear();
    Build();
  }

  std::vector<std::string> PollIDs() {
    std::vector<std::string> ids;
    for (const auto& r : fake_.RequestsTo(kPoll)) {
      ids.push_back(core::json::Json::parse(r.body).at("pairing_id"));
    }
    return ids;
  }
};

TEST(PairingHelpersTest, PollIntervalAndPageURL) {
  EXPECT_EQ(pairingPollInterval(0, kDefaultPairingPoll), seconds(3));
  EXPECT_EQ(pairingPollInterval(-5, seconds(10)), seconds(10));
  EXPECT_EQ(pairingPollInterval(10, seconds(3)), seconds(10));
  // Hints too large for a wait are cut to a day; they once overflowed.
  for (int64_t huge : {int64_t{1} << 55, int64_t{1} << 62, INT64_MAX}) {
    EXPECT_EQ(pairingPollInterval(huge, seconds(3)), std::chrono::hours(24)) << huge;
  }
  EXPECT_EQ(pairingPageURL("https://svc.example//"), "https://svc.example/clients/new");
  EXPECT_EQ(pairingPageURL("https://svc.example/base"), "https://svc.example/base/clients/new");
}

// Scripted exchanges, run with a clock that jumps over every wait.
TEST_F(PairingTest, ScriptedFlows) {
  struct Case {
    const char* name;
    std::vector<std::string> starts;  // register/start answers (200)
    std::vector<FakeReply> polls;     // register/poll answers; then the default APPROVED
    std::vector<std::string> want_poll_ids;
    std::vector<core::Duration> want_sleeps;
    std::string want_status;  // the State's pairing status at the end
    bool want_worker;
  };
  const std::string approved_blank = PollBody("APPROVED", 0, R"(,"client_id":"c-9","client_token":"   ")");
  const Case cases[] = {
      {"poll interval from the answers",
       {StartBody("pair-1", "C1", 0)},
       {FakeReply::Json(200, PollBody("PENDING", 10)), FakeReply::Json(200, PollBody("PENDING", 0))},
       {"pair-1", "pair-1", "pair-1"},
       {seconds(3), seconds(10), seconds(10)},
       "Gekoppelt",
       true},
      {"expired and rejected codes are replaced",
       {StartBody("pair-1", "C1", 1), StartBody("pair-2", "C2", 2), StartBody("pair-3", "C3", 4)},
       {FakeReply::Json(200, PollBody("PENDING")), FakeReply::Json(200, PollBody("EXPIRED")),
        FakeReply::Json(200, PollBody("PENDING")), FakeReply::Json(200, PollBody("REJECTED"))},
       {"pair-1", "pair-1", "pair-2", "pair-2", "pair-3"},
       {seconds(1), seconds(1), seconds(2), seconds(2), seconds(4)},
       "Gekoppelt",
       true},
      {"status compared exactly",
       {StartBody("pair-1", "C1", 1)},
       {FakeReply::Json(200, PollBody("approved", 0, R"(,"client_id":"c","client_token":"t")"))},
       {"pair-1"},
       {seconds(1)},
       "unknown pairing status: approved",
       false},
      {"approval without token",
       {StartBody("pair-1", "C1", 1)},
       {FakeReply::Json(200, approved_blank)},
       {"pair-1"},
       {seconds(1)},
       "pairing approved but credentials missing",
       false},
      {"poll fails",
       {StartBody("pair-1", "C1", 1)},
       {FakeReply::Json(502, R"({"error":"bad_gateway"})")},
       {"pair-1"},
       {seconds(1)},
       "POST /api/client/v1/register/poll failed: status=502 body={bad_gateway <nil>}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    workers_ = std::make_unique<testing::FakeWorkers>(cfg_);
    cfg_->ClientID.clear();
    cfg_->ClientToken.clear();
    std::filesystem::remove(ConfigFile());
    clock_ = std::make_shared<core::FakeClock>();
    clock_->SetAutoAdvance(true);
    Build();
    fake_.ClearRequests();
    for (const auto& s : c.starts) {
      fake_.Enqueue(kStart, 200, s);
    }
    for (const auto& p : c.polls) {
      fake_.Enqueue(kPoll, p);
    }

    ASSERT_FALSE(service_->Start());
    ASSERT_TRUE(Eventually([&] { return service_->Snapshot().PairingStatus == c.want_status; }))
        << service_->Snapshot().PairingStatus;
    if (c.want_worker) {
      ASSERT_TRUE(workers_->WaitStarted(0));
      EXPECT_EQ(workers_->Get(0).client_id, "client-1");
    } else {
      EXPECT_EQ(service_->Snapshot().LastError, c.want_status);
      EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
      EXPECT_EQ(cfg_->ClientID, "");
    }
    service_.reset();  // ends the flow; nothing more is sent afterwards
    EXPECT_EQ(PollIDs(), c.want_poll_ids);
    EXPECT_EQ(clock_->Sleeps(), c.want_sleeps);
    EXPECT_EQ(fake_.RequestsTo(kStart).size(), c.starts.size());
    EXPECT_EQ(workers_->Count(), c.want_worker ? 1U : 0U);
  }
}

// Where nobody can start pairing again, a failed request is said on the log
// and a new code is requested after a wait: 5 s doubling to 5 min, back to
// 5 s once the service answered a poll.
TEST_F(PairingTest, RetryPolicyWaitsLongerAfterEachFailure) {
  const FakeReply start_failed = FakeReply::Json(500, R"({"error":"boom"})");
  const FakeReply poll_failed = FakeReply::Json(502, R"({"error":"bad_gateway"})");
  const std::string start_err = "POST /api/client/v1/register/start failed: status=500 body={boom <nil>}";
  const std::string poll_err = "POST /api/client/v1/register/poll failed: status=502 body={bad_gateway <nil>}";
  struct Case {
    const char* name;
    std::vector<FakeReply> starts;  // then the default code, polled after 1 s
    std::vector<FakeReply> polls;   // then the default APPROVED
    std::vector<core::Duration> want_sleeps;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"register/start keeps failing",
       std::vector<FakeReply>(8, start_failed),
       {},
       {seconds(5), seconds(10), seconds(20), seconds(40), seconds(80), seconds(160), seconds(300), seconds(300),
        seconds(1)},
       {"pairing failed: " + start_err + "; new attempt in 5s", "pairing failed: " + start_err + "; new attempt in 10s",
        "pairing failed: " + start_err + "; new attempt in 20s",
        "pairing failed: " + start_err + "; new attempt in 40s",
        "pairing failed: " + start_err + "; new attempt in 1m20s",
        "pairing failed: " + start_err + "; new attempt in 2m40s",
        "pairing failed: " + start_err + "; new attempt in 5m0s",
        "pairing failed: " + start_err + "; new attempt in 5m0s"}},
      {"an answered poll starts the waits over",
       {},
       {poll_failed, poll_failed, FakeReply::Json(200, PollBody("PENDING")), poll_failed},
       {seconds(1), seconds(5), seconds(1), seconds(10), seconds(1), seconds(1), seconds(5), seconds(1)},
       {"pairing failed: " + poll_err + "; new attempt in 5s", "pairing failed: " + poll_err + "; new attempt in 10s",
        "pairing failed: " + poll_err + "; new attempt in 5s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    workers_ = std::make_unique<testing::FakeWorkers>(cfg_);
    cfg_->ClientID.clear();
    cfg_->ClientToken.clear();
    clock_ = std::make_shared<core::FakeClock>();
    clock_->SetAutoAdvance(true);
    fake_.ClearRequests();
    for (const auto& r : c.starts) {
      fake_.Enqueue(kStart, r);
    }
    for (const auto& r : c.polls) {
      fake_.Enqueue(kPoll, r);
    }
    auto log = std::make_shared<loomcrest::testing::LogCapture>();
    core::SetLogSinks({log});
    bool ended = false;
    ServiceOptions options;
    options.clock = clock_;
    options.pairing.retry = worker::Backoff{seconds(5), std::chrono::minutes(5), {}, [] { return 0.5; }};
    options.pairing.on_failed = [&ended](const core::Error&) { ended = true; };
    state_ = observe::NewState(cfg_->ServerBaseURL, "", cfg_->ClientName, 200);
    service_ = NewService(cfg_, "0.1.0", api_, state_, workers_->Factory(), options);

    ASSERT_FALSE(service_->Start());
    ASSERT_TRUE(workers_->WaitStarted(0));
    EXPECT_EQ(clock_->Sleeps(), c.want_sleeps);
    EXPECT_EQ(log->StartingWith("pairing failed"), c.want_log);
    EXPECT_FALSE(ended);
    service_.reset();
  }
}

// The flow ends when the retries do: a pause during the wait, or a program
// that ends instead of waiting (on_failed).
TEST_F(PairingTest, RetryWaitEndsOnPauseAndFailuresEndWithoutPolicy) {
  ServiceOptions options;
  options.clock = clock_;
  options.pairing.retry = worker::Backoff{seconds(5), std::chrono::minutes(5), {}, [] { return 0.5; }};
  service_ = NewService(cfg_, "0.1.0", api_, state_, workers_->Factory(), options);
  fake_.Enqueue(kStart, 500, R"({"error":"boom"})");
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  ASSERT_FALSE(service_->Pause());
  ASSERT_TRUE(Eventually([&] { return clock_->Waiters() == 0; }));
  clock_->Advance(seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_.RequestsTo(kStart).size(), 1U);

  std::vector<std::string> failures;
  std::mutex mu;
  options.pairing = {};
  options.pairing.on_failed = [&](const core::Error& err) {
    std::lock_guard lock(mu);
    failures.push_back(err.Message());
  };
  service_ = NewService(cfg_, "0.1.0", api_, state_, workers_->Factory(), options);
  fake_.Enqueue(kStart, 500, R"({"error":"boom"})");
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !failures.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(failures,
            std::vector<std::string>{"POST /api/client/v1/register/start failed: status=500 body={boom <nil>}"});
}

TEST_F(PairingTest, StartFailureIsReportedAndEndsFlow) {
  fake_.Enqueue(kStart, 500, R"({"error":"boom"})");
  ASSERT_FALSE(service_->Start());
  const std::string want = "POST /api/client/v1/register/start failed: status=500 body={boom <nil>}";
  ASSERT_TRUE(Eventually([&] { return service_->Snapshot().LastError == want; }));
  EXPECT_EQ(service_->Snapshot().PairingStatus, want);
  EXPECT_FALSE(service_->Snapshot().PairingActive);
  // The flow ended and cleared its flag: Start pairs again.
  ASSERT_TRUE(Eventually([&] {
    service_->Start();
    return fake_.RequestsTo(kStart).size() == 2;
  }));
}

TEST_F(PairingTest, ApprovalStoresCredentialsAndRunsWorker) {
  cfg_->RevokedAt = core::Time::UTC(clock_->Now());
  clock_->SetAutoAdvance(true);
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));

  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
  auto start = core::json::Json::parse(reqs[0].body);
  EXPECT_EQ(start.at("client_name"), cfg_->ClientName);
  EXPECT_EQ(start.at("version"), "0.1.0");
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(start.at("platform"), "linux");
  EXPECT_EQ(start.at("arch"), "amd64");
#endif

  auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  EXPECT_EQ(file.at("client_id"), "client-1");
  EXPECT_EQ(file.at("client_token"), "token-1");
  EXPECT_EQ(file.at("paired_at"), core::FormatRFC3339(core::Time::UTC(clock_->Now())));
  EXPECT_FALSE(file.contains("revoked_at"));
  EXPECT_EQ(api_->ClientID(), "client-1");
  EXPECT_EQ(api_->ClientToken(), "token-1");

  auto snap = service_->Snapshot();
  EXPECT_TRUE(snap.Paired);
  EXPECT_TRUE(snap.Running);
  EXPECT_EQ(snap.ClientID, "client-1");
  EXPECT_EQ(snap.PairingStatus, "Gekoppelt");

  // The worker runs under the flow's run: Pause reaches it.
  ASSERT_FALSE(service_->Pause());
  ASSERT_TRUE(workers_->WaitCancelled(0));
  EXPECT_EQ(workers_->Get(0).stop_mode, worker::StopMode::kPause);
}

// A driven clock that runs a hook the first time the wall time is read: the
// pairing flow reads it once, after the approval came in and before storing it.
class HookClock final : public core::Clock {
 public:
  core::TimePoint Now() override {
    if (auto hook = std::exchange(on_now, nullptr)) {
      hook();
    }
    return inner->Now();
  }
  core::SteadyPoint Steady() override { return inner->Steady(); }
  core::Error Sleep(const core::ContextPtr& ctx, core::Duration d) override { return inner->Sleep(ctx, d); }
  std::unique_ptr<core::Timer> AfterFunc(core::Duration d, std::function<void()> fn) override {
    return inner->AfterFunc(d, std::move(fn));
  }

  std::shared_ptr<core::FakeClock> inner = std::make_shared<core::FakeClock>();
  std::function<void()> on_now;  // set before the flow starts
};

// The service issued the credentials; a Pause just after must not throw them
// away. They are stored (memory, API client, file) but no worker starts.
TEST_F(PairingTest, ApprovalAfterPauseKeepsCredentialsWithoutAWorker) {
  auto clock = std::make_shared<HookClock>();
  clock->inner->SetAutoAdvance(true);
  ServiceOptions options;
  options.clock = clock;
  service_ = NewService(cfg_, "0.1.0", api_, state_, workers_->Factory(), options);
  clock->on_now = [svc = service_.get()] { svc->Pause(); };

  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ConfigFile()); }));
  auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  EXPECT_EQ(file.at("client_id"), "client-1");
  EXPECT_EQ(file.at("client_token"), "token-1");
  EXPECT_EQ(api_->ClientID(), "client-1");
  ASSERT_TRUE(Eventually([&] { return service_->Snapshot().Paired; }));
  EXPECT_FALSE(service_->Snapshot().Running);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(workers_->Count(), 0U);

  // The next Start works with the stored credentials: no second pairing.
  ASSERT_TRUE(Eventually([&] {
    service_->Start();
    return workers_->Count() == 1;
  }));
  ASSERT_TRUE(workers_->WaitStarted(0));
  EXPECT_EQ(workers_->Get(0).client_id, "client-1");
  EXPECT_EQ(fake_.RequestsTo(kStart).size(), 1U);
}

TEST_F(PairingTest, WorkerEndingAfterApprovalLeavesServiceStartable) {
  workers_->EndNextWith(core::NewError("client revoked or deleted by server"));
  clock_->SetAutoAdvance(true);
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitFinished(0));
  ASSERT_TRUE(Eventually([&] {
    service_->Start();
    return workers_->Count() == 2;
  }));
  ASSERT_TRUE(workers_->WaitStarted(1));
  EXPECT_EQ(fake_.RequestsTo(kStart).size(), 1U);  // now paired: no second pairing
}

TEST_F(PairingTest, PauseWhileWaitingSendsNothingMore) {
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(fake_.WaitForRequests(1));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  ASSERT_FALSE(service_->Pause());
  clock_->Advance(seconds(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_.RequestCount(), 1U);

  // Start right after asks for a fresh code.
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(fake_.WaitForRequests(2));
  EXPECT_EQ(fake_.Requests().at(1).path, kStart);
}

TEST_F(PairingTest, StateShowsCodeAndRenewal) {
  fake_.Enqueue(kStart, 200, StartBody("pair-1", "CODE-1", 1));
  fake_.Enqueue(kPoll, 200, PollBody("PENDING"));
  fake_.Enqueue(kPoll, 200, PollBody("EXPIRED"));
  fake_.Enqueue(kStart, FakeReply::Hang());
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(Eventually([&] { return service_->Snapshot().PairingCode == "CODE-1"; }));
  auto snap = service_->Snapshot();
  EXPECT_TRUE(snap.PairingActive);
  EXPECT_EQ(snap.PairingStatus, "Warte auf Bestätigung");
  EXPECT_EQ(snap.PairingURL, fake_.BaseURL() + "/clients/new");
  EXPECT_FALSE(snap.PairingExpiry.empty());

  for (size_t n : {2U, 4U}) {
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(seconds(1));
    ASSERT_TRUE(fake_.WaitForRequests(n));
  }
  ASSERT_TRUE(
      Eventually([&] { return service_->Snapshot().PairingStatus == "Code abgelaufen, neuer Code wird erstellt"; }));
  // Pausing ends the hanging request promptly.
  ASSERT_FALSE(service_->Pause());
}

}  // namespace
}  // namespace loomcrest::app
