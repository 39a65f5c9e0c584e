#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/client.h"
#include "internal/app/service.h"
#include "internal/config/config.h"
#include "internal/core/error.h"
#include "internal/observe/state.h"
#include "tests/app/app_test_util.h"
#include "tests/support/fake_service.h"

namespace loomcrest::app {
namespace {

using testing::Eventually;
using testing::FakeWorkers;
using testing::ServiceFixture;

class ServiceTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    Build();
  }
};

TEST(StopSignalTest, NullSignalIsSafeAndModeIsKept) {
  EXPECT_EQ(worker::ModeOf(nullptr), worker::StopMode::kNone);
  worker::StopRequest s;
  EXPECT_EQ(worker::ModeOf(&s), worker::StopMode::kNone);
  s.Set(worker::StopMode::kShutdown);
  EXPECT_EQ(worker::ModeOf(&s), worker::StopMode::kShutdown);
}

TEST_F(ServiceTest, StartTwiceStartsOneWorkerAndTellsState) {
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  ASSERT_FALSE(service_->Start());
  EXPECT_EQ(workers_->Count(), 1U);
  auto snap = service_->Snapshot();
  EXPECT_TRUE(snap.Running);
  EXPECT_TRUE(snap.Paired);
  EXPECT_EQ(workers_->Get(0).client_id, "client-1");
}

TEST_F(ServiceTest, PauseCancelsWithItsModeWithoutWaiting) {
  for (size_t i = 0; i < 2; ++i) {  // every run has a signal of its own
    SCOPED_TRACE(i);
    workers_->HoldNext();  // the worker keeps running after the stop call returns
    ASSERT_FALSE(service_->Start());
    ASSERT_TRUE(workers_->WaitStarted(i));
    state_->SetConnected(true);
    ASSERT_FALSE(service_->Pause());
    auto snap = service_->Snapshot();
    EXPECT_FALSE(snap.Running);
    EXPECT_FALSE(snap.Connected);
    ASSERT_TRUE(workers_->WaitCancelled(i));
    EXPECT_EQ(workers_->Get(i).stop_mode, worker::StopMode::kPause);
    EXPECT_FALSE(workers_->Get(i).finished);
    workers_->Release(i);
    ASSERT_TRUE(workers_->WaitFinished(i));
  }
  // Stopping an idle service does nothing but tell the state.
  EXPECT_FALSE(service_->Pause());
}

TEST_F(ServiceTest, OldRunFinishingLaterLeavesNewRunAlone) {
  workers_->HoldNext();
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  ASSERT_FALSE(service_->Pause());
  ASSERT_FALSE(service_->Start());  // at once, while the first worker still runs
  ASSERT_TRUE(workers_->WaitStarted(1));
  ASSERT_TRUE(workers_->WaitCancelled(0));

  workers_->Release(0);
  ASSERT_TRUE(workers_->WaitFinished(0));
  // Give the old run's clean-up the chance to (wrongly) touch the new run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(service_->Snapshot().Running);
  EXPECT_FALSE(workers_->Get(1).saw_cancel);

  // The new run is still controllable.
  ASSERT_FALSE(service_->Start());
  EXPECT_EQ(workers_->Count(), 2U);
  ASSERT_FALSE(service_->Pause());
  ASSERT_TRUE(workers_->WaitCancelled(1));
  EXPECT_EQ(workers_->Get(1).stop_mode, worker::StopMode::kPause);
}

TEST_F(ServiceTest, WorkerErrorGoesToStateAndServiceGoesIdle) {
  workers_->EndNextWith(core::NewError("client revoked or deleted by server"));
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitFinished(0));
  ASSERT_TRUE(Eventually([&] { return !service_->Snapshot().Running; }));
  EXPECT_EQ(service_->Snapshot().LastError, "client revoked or deleted by server");
  // Idle again: the next Start makes a new worker.
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(1));
}

TEST_F(ServiceTest, UpdateDownloadDirCleansAndStoresWhileIdle) {
  struct Case {
    std::string in;
    std::string want;  // empty: error
  } cases[] = {
      {"  /tmp/a//b/../c/  ", "/tmp/a/c"},
      {"rel/./x/", "rel/x"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string before = service_->DownloadDir();
    core::Error err = service_->UpdateDownloadDir(c.in);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "download path missing");
      EXPECT_EQ(service_->DownloadDir(), before);
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(service_->DownloadDir(), c.want);
    auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
    EXPECT_EQ(file.at("download_dir"), c.want);
  }
  EXPECT_EQ(workers_->Count(), 0U);  // no worker started while idle
}

TEST_F(ServiceTest, UpdateDownloadDirRestartsRunningWorkerWithNewFolder) {
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  const std::string dir = (tmp_ / "new-folder").string();
  ASSERT_FALSE(service_->UpdateDownloadDir(dir));
  ASSERT_TRUE(workers_->WaitCancelled(0));
  EXPECT_EQ(workers_->Get(0).stop_mode, worker::StopMode::kShutdown);
  ASSERT_TRUE(workers_->WaitStarted(1));
  EXPECT_EQ(workers_->Get(1).download_dir, dir);
  EXPECT_TRUE(service_->Snapshot().Running);
}

TEST_F(ServiceTest, UpdateDownloadDirWriteFailureKeepsRunAndMemory) {
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  // A directory where the file should be makes the write fail.
  cfg_->ConfigPath = tmp_.str();
  core::Error err = service_->UpdateDownloadDir("/srv/media");
  EXPECT_TRUE(err);
  EXPECT_EQ(service_->DownloadDir(), "/srv/media");
  EXPECT_FALSE(workers_->Get(0).saw_cancel);
  EXPECT_EQ(workers_->Count(), 1U);
}

TEST_F(ServiceTest, StartRePairShutsDownClearsFileAndStartsPairing) {
  cfg_->PairedAt = core::Time::UTC(clock_->Now());
  ASSERT_FALSE(config::Persist(*cfg_));
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));

  ASSERT_FALSE(service_->StartRePair());
  ASSERT_TRUE(workers_->WaitCancelled(0));
  EXPECT_EQ(workers_->Get(0).stop_mode, worker::StopMode::kShutdown);
  auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  for (const char* key : {"client_id", "client_token"}) {
    EXPECT_TRUE(!file.contains(key) || file.at(key) == "") << key;
  }
  EXPECT_FALSE(file.contains("paired_at"));
  EXPECT_FALSE(file.contains("revoked_at"));
  EXPECT_EQ(api_->ClientID(), "");
  EXPECT_EQ(api_->ClientToken(), "");

  // The pairing flow asks for a code and waits for the first poll.
  ASSERT_TRUE(fake_.WaitForRequests(1));
  EXPECT_EQ(fake_.Requests().at(0).path, "/api/client/v1/register/start");
  ASSERT_TRUE(Eventually([&] { return service_->Snapshot().PairingCode == "ABCD-1234"; }));
  auto snap = service_->Snapshot();
  EXPECT_TRUE(snap.PairingActive);
  EXPECT_FALSE(snap.Paired);
  EXPECT_EQ(workers_->Count(), 1U);
}

TEST_F(ServiceTest, StartRePairWriteFailureReturnsErrorAndStartsNothing) {
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  cfg_->ConfigPath = tmp_.str();
  EXPECT_TRUE(service_->StartRePair());
  ASSERT_TRUE(workers_->WaitCancelled(0));
  EXPECT_EQ(cfg_->ClientID, "");
  EXPECT_EQ(api_->ClientID(), "client-1");  // the API client keeps the old identity
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fake_.RequestCount(), 0U);
}

TEST_F(ServiceTest, DestroyingServiceEndsRunningAndCancelledRuns) {
  workers_->HoldNext();
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(0));
  ASSERT_FALSE(service_->Pause());
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(1));
  // The paused run is still finishing when the service goes away.
  std::jthread releaser([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    workers_->Release(0);
  });
  service_.reset();
  EXPECT_TRUE(workers_->Get(0).finished);
  EXPECT_TRUE(workers_->Get(1).finished);
  EXPECT_EQ(workers_->Get(1).stop_mode, worker::StopMode::kShutdown);
}

TEST_F(ServiceTest, ConcurrentControlCallsLeaveNoStuckRun) {
  {
    std::vector<std::jthread> callers;
    callers.reserve(4);
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([this, t] {
        for (int i = 0; i < 40; ++i) {
          switch ((i + t) % 4) {
            case 0:
              service_->Start();
              break;
            case 1:
              service_->Pause();
              break;
            case 2:
              service_->UpdateDownloadDir((tmp_ / ("dir" + std::to_string(t))).string());
              break;
            default:
              service_->Pause();
              break;
          }
          (void)service_->Snapshot();
        }
      });
    }
  }
  ASSERT_FALSE(service_->Pause());
  const size_t made = workers_->Count();
  for (size_t i = 0; i < made; ++i) {
    ASSERT_TRUE(workers_->WaitFinished(i)) << i;
  }
  EXPECT_FALSE(service_->Snapshot().Running);
  ASSERT_FALSE(service_->Start());
  ASSERT_TRUE(workers_->WaitStarted(made));
  EXPECT_TRUE(service_->Snapshot().Running);
}

}  // namespace
}  // namespace loomcrest::app
