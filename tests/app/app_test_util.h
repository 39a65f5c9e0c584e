// Shared helpers of the app tests: a scriptable worker and a config fixture.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/client.h"
#include "internal/app/service.h"
#include "internal/config/config.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/observe/state.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::app::testing {

// Polls cond (real time, 1 ms steps) until it holds or 5 s passed.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One worker made by FakeWorkers: it works until its context ends, notes
// the stop mode it saw, then waits for its gate (open unless held) and returns.
struct FakeWorkerRun {
  std::string download_dir;  // the Config's folder when the factory was called
  std::string client_id;
  bool started = false;
  bool saw_cancel = false;
  bool finished = false;
  worker::StopMode stop_mode = worker::StopMode::kNone;
  bool hold = false;     // keeps the worker from returning until released
  core::Error result;    // returned instead of the cancellation when set before the context ends
  bool end_now = false;  // return result at once, without waiting for the context
};

class FakeWorkers {
 public:
  explicit FakeWorkers(std::shared_ptr<config::Config> cfg) : cfg_(std::move(cfg)) {}

  // Set before the next worker is made.
  void HoldNext() {
    std::lock_guard l(mu_);
    hold_next_ = true;
  }
  void EndNextWith(core::Error err) {
    std::lock_guard l(mu_);
    end_next_ = std::move(err);
  }

  RunnerFactory Factory() {
    return [this](const std::shared_ptr<observe::Observer>& /*observer*/,
                  const std::shared_ptr<const worker::StopRequest>& stop) -> WorkerRun {
      std::lock_guard l(mu_);
      auto run = std::make_shared<FakeWorkerRun>();
      run->download_dir = cfg_->DownloadDir;
      run->client_id = cfg_->ClientID;
      run->hold = std::exchange(hold_next_, false);
      if (end_next_) {
        run->result = std::exchange(end_next_, core::Error());
        run->end_now = true;
      }
      runs_.push_back(run);
      const size_t index = runs_.size() - 1;
      return [this, index, stop](const core::ContextPtr& ctx) { return Work(index, ctx, *stop); };
    };
  }

  size_t Count() {
    std::lock_guard l(mu_);
    return runs_.size();
  }
  FakeWorkerRun Get(size_t i) {
    std::lock_guard l(mu_);
    return *runs_.at(i);
  }
  bool WaitStarted(size_t i) {
    return Eventually([&] { return Count() > i && Get(i).started; });
  }
  bool WaitFinished(size_t i) {
    return Eventually([&] { return Count() > i && Get(i).finished; });
  }
  bool WaitCancelled(size_t i) {
    return Eventually([&] { return Count() > i && Get(i).saw_cancel; });
  }
  void Release(size_t i) {
    {
      std::lock_guard l(mu_);
      runs_.at(i)->hold = false;
    }
    cv_.notify_all();
  }

 private:
  core::Error Work(size_t index, const core::ContextPtr& ctx, const worker::StopRequest& stop) {
    std::shared_ptr<FakeWorkerRun> run;
    {
      std::lock_guard l(mu_);
      run = runs_.at(index);
      run->started = true;
    }
    if (run->end_now) {
      std::lock_guard l(mu_);
      run->finished = true;
      return run->result;
    }
    ctx->Wait();
    const worker::StopMode mode = stop.Mode();
    std::unique_lock l(mu_);
    run->saw_cancel = true;
    run->stop_mode = mode;
    cv_.wait(l, [&] { return !run->hold; });
    run->finished = true;
    return ctx->Err();
  }

  std::shared_ptr<config::Config> cfg_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeWorkerRun>> runs_;
  bool hold_next_ = false;
  core::Error end_next_;
};

// A private HOME, a Config whose file lies there, a State, and the process
// log sinks restored afterwards.
class AppTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    saved_sinks_ = core::LogSinks();
    cfg_ = std::make_shared<config::Config>(config::Defaults());
    cfg_->ConfigPath = (config_home_ / "loomcrest" / "client.json").string();
    cfg_->DownloadDir = (tmp_ / "downloads").string();
    cfg_->ClientID = "client-1";
    cfg_->ClientToken = "token-1";
  }
  void TearDown() override { core::SetLogSinks(saved_sinks_); }

  [[nodiscard]] std::string ConfigFile() const { return cfg_->ConfigPath; }

  std::shared_ptr<config::Config> cfg_;
  std::vector<std::shared_ptr<core::LogSink>> saved_sinks_;
};

// A Service on a fake planning service with a FakeClock and fake workers.
class ServiceFixture : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg_->ServerBaseURL = fake_.BaseURL();
    clock_ = std::make_shared<core::FakeClock>();
    workers_ = std::make_unique<FakeWorkers>(cfg_);
  }
  // Builds the State, API client and Service from the Config as it is now.
  void Build() {
    state_ = observe::NewState(cfg_->ServerBaseURL, cfg_->ClientID, cfg_->ClientName, 200);
    api_ = api::Client::New(fake_.BaseURL(), cfg_->ClientID, cfg_->ClientToken);
    ServiceOptions options;
    options.clock = clock_;
    service_ = NewService(cfg_, "0.1.0", api_, state_, workers_->Factory(), options);
  }
  void TearDown() override {
    service_.reset();  // joins the service's threads before the workers go
    workers_.reset();
    AppTest::TearDown();
  }

  loomcrest::testing::FakeService fake_;
  std::shared_ptr<observe::State> state_;
  api::ClientPtr api_;
  std::shared_ptr<core::FakeClock> clock_;
  std::unique_ptr<FakeWorkers> workers_;
  std::shared_ptr<Service> service_;
};

}  // namespace loomcrest::app::testing
