// The demo planning service in the test process and a private HOME and
// download folder for the program under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "internal/core/clock.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"
#include "tools/demo_service/server.h"

namespace loomcrest::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using demo::OJson;
using nlohmann::json;

constexpr auto kLong = 120s;  // the program under ASan on a busy machine is slow to start

class ServiceFixture : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    downloads_ = tmp_ / "downloads";
    fs::create_directories(downloads_);
  }

  void StartService(bool auto_approve, int64_t max_parallel = 1) {
    demo::PlannerOptions po;
    po.settings.max_parallel_downloads = max_parallel;
    po.auto_approve = auto_approve;
    po.poll_after_seconds = 1;
    po.idle_retry_after_seconds = 1;
    po.lease = 30s;
    po.settings.poll_interval_sec = 1;
    po.settings.heartbeat_interval_sec = 1;
    po.settings.heartbeat_extend_sec = 30;
    po.settings.dedupe_claim_ttl_sec = 120;
    service_ = std::make_unique<demo::DemoServer>(core::RealClock(), po, demo::ServerOptions{});
    ASSERT_FALSE(service_->Start());
  }

  void AddFile(const std::string& name, int64_t size, int64_t rate_kib = 0) {
    ASSERT_FALSE(service_->files().Add({{"name", name}, {"size", size}, {"rate_kib_per_sec", rate_kib}}));
  }

  // expected_size < 0 leaves "expected_size" out of the instruction.
  void AddHTTPJob(const std::string& id, const std::string& file, const std::string& dir = "",
                  int64_t expected_size = -1) {
    AddURLJob(id, "{{base_url}}/files/" + file, file, dir, expected_size);
  }

  // A job for the file at url, saved as file.
  void AddURLJob(const std::string& id, const std::string& url, const std::string& file, const std::string& dir = "",
                 int64_t expected_size = -1) {
    json job = {{"job_id", id},
                {"payload",
                 {{"download",
                   {{"instruction",
                     {{"mode", "single"},
                      {"provider", "e2e"},
                      {"video_url", url},
                      {"dedupe_key", "key-" + id},
                      {"output", {{"dir", dir}, {"filename_video", file}}}}}}}}}};
    if (expected_size >= 0) {
      job["payload"]["download"]["instruction"]["expected_size"] = expected_size;
    }
    ASSERT_EQ(service_->AddJob(job).status, 201);
  }

  // Waits for pred, woken by every change the service sees (and once a second).
  bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds timeout = kLong) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      uint64_t seen = service_->planner().Version();
      if (pred()) {
        return true;
      }
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return false;
      }
      service_->planner().WaitForChange(
          seen, std::min<std::chrono::milliseconds>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), 1000ms));
    }
  }

  OJson Job(const std::string& id) {
    OJson snap = service_->planner().Snapshot();
    for (auto& j : snap["jobs"]) {
      if (j["job_id"] == id) {
        return j;
      }
    }
    return nullptr;
  }

  // The accepted report of a job, or null.
  OJson Report(const std::string& id) {
    for (auto& c : service_->planner().Completions()) {
      if (c["job_id"] == id && c["outcome"] == "accepted") {
        return c["request"]["result"];
      }
    }
    return nullptr;
  }

  // The accepted report of the job with that status and error, or null.
  OJson ReportWith(const std::string& id, const std::string& status, const std::string& error) {
    for (auto& c : service_->planner().Completions()) {
      const OJson& r = c["request"]["result"];
      if (c["job_id"] == id && c["outcome"] == "accepted" && r["status"] == status && r.value("error", "") == error) {
        return r;
      }
    }
    return nullptr;
  }

  int64_t BytesReported(const std::string& id) {
    OJson j = Job(id);
    if (j.is_null() || j["attempts"].empty()) {
      return 0;
    }
    const OJson& progress = j["attempts"].back()["last_progress"];
    return progress.is_object() ? progress.value("bytes_done", int64_t{0}) : 0;
  }

  std::string Sha(const std::string& file) { return service_->files().List()[file]["sha256"]; }

  fs::path ClientJson() { return config_home_ / "loomcrest" / "client.json"; }

  std::string Diagnose(Process& p) { return "program log:\n" + p.Log(); }

  // The code of a pairing waiting for approval, once there is one.
  std::string WaitForPendingCode() {
    std::string code;
    WaitFor([&] {
      OJson snap = service_->planner().Snapshot();
      for (auto& p : snap["pairings"]) {
        if (p["state"] == "pending") {
          code = p["pairing_code"];
          return true;
        }
      }
      return false;
    });
    return code;
  }

  // Where the last ranged request for /files/<file> since seq started, or -1.
  int64_t RangeStart(const std::string& file, uint64_t since) {
    int64_t from = -1;
    for (auto& req : service_->Requests(since)) {
      if (req["path"] == "/files/" + file && req["range"].is_string()) {
        std::string range = req["range"];
        from = std::stoll(range.substr(range.find('=') + 1));
      }
    }
    return from;
  }

  // The user approves the code on the service's pairing page.
  bool ApproveOnPage(const std::string& code) {
    httplib::Client browser("127.0.0.1", service_->Port());
    auto r =
        browser.Post("/clients/new", "pairing_code=" + code + "&decision=approve", "application/x-www-form-urlencoded");
    return r && r->status == 200;
  }

  std::unique_ptr<demo::DemoServer> service_;
  fs::path downloads_;
};

}  // namespace loomcrest::e2e
