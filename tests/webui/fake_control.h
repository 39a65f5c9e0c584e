// A ServiceControl that records calls and answers from set values.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/control.h"

namespace loomcrest::webui::testing {

// Stands in for the service behind the page. Calls that act append a short name to one list and
// return the error the test has set, so a test can check both the answer and what reached the
// service. Snapshot and TestConnection answer from public fields, which a test fills before it
// sends a request. Handlers run on the server's threads, so the list is guarded by the mutex and
// handed out as a copy.
class FakeControl : public app::ServiceControl {
 public:
  core::Error Start() override { return Call("start", start_err); }
  core::Error Stop() override { return Call("stop", {}); }
  core::Error StartRePair() override { return Call("repair", repair_err); }
  std::string DownloadDir() override { return {}; }
  core::Error UpdateDownloadDir(std::string_view /*path*/) override { return Call("dir", {}); }
  observe::Snapshot Snapshot() override {
    std::lock_guard lock(mu_);
    return snapshot;
  }
  app::TestResult TestConnection(const core::ContextPtr& /*ctx*/) override {
    (void)Call("test", {});
    // Call has already taken and released mu_; holding it across that call would deadlock, as
    // std::mutex is not recursive.
    std::lock_guard lock(mu_);
    return test;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Set before requests are made.
  observe::Snapshot snapshot;
  core::Error start_err;
  core::Error repair_err;
  app::TestResult test{true, true, {}};

 private:
  core::Error Call(const std::string& name, core::Error err) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
    return err;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace loomcrest::webui::testing
