#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/bootstrap.h"
#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "tests/app/app_test_util.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::app {
namespace {

using std::chrono::seconds;
using testing::AppTest;
using testing::Eventually;

constexpr const char* kConfigPath = "/api/client/v1/config";

std::string SettingsBody(const std::string& name) {
  return R"({"client_name":")" + name +
         R"(","poll_interval_sec":60,"max_parallel_downloads":1,"bandwidth_limit_kib_per_sec":0,)"
         R"("heartbeat_interval_sec":20,"heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800})";
}

size_t CountLogLines(const observe::Snapshot& s, const std::string& needle) {
  if (!s.Logs) {
    return 0;
  }
  return std::count_if(s.Logs->begin(), s.Logs->end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

class BootstrapTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg_->ServerBaseURL = fake_.BaseURL();
    clock_ = std::make_shared<core::FakeClock>();
  }
  core::Result<Bootstrapped> Boot(const std::shared_ptr<config::Config>& cfg) {
    BootstrapOptions options;
    options.clock = clock_;
    return Bootstrap(cfg, "0.1.0", options);
  }

  loomcrest::testing::FakeService fake_;
  std::shared_ptr<core::FakeClock> clock_;
};

TEST_F(BootstrapTest, RefusesConfigurationsThatCannotWork) {
  const auto at = core::TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + std::chrono::hours(3) +
                  std::chrono::minutes(4) + std::chrono::seconds(5);
  struct Case {
    const char* name;
    std::string url, dir;
    std::optional<core::Time> revoked;
    std::string want;
  } cases[] = {
      {"both missing", "", "", std::nullopt, "SERVER_BASE_URL missing"},
      {"folder missing", "https://svc.example", "", std::nullopt, "DOWNLOAD_DIR missing"},
      {"revoked, UTC", "https://svc.example", "/dl", core::Time::UTC(at),
       "client is marked revoked since 2026-01-02T03:04:05Z; please re-pair manually (--re-pair)"},
      {"revoked, offset", "https://svc.example", "/dl", core::Time::WithOffset(at, 7200),
       "client is marked revoked since 2026-01-02T05:04:05+02:00; please re-pair manually (--re-pair)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->ServerBaseURL = c.url;
    cfg_->DownloadDir = c.dir;
    cfg_->RevokedAt = c.revoked;
    auto r = Boot(cfg_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(core::LogSinks(), saved_sinks_);  // the log is not redirected
  }
  EXPECT_EQ(fake_.RequestCount(), 0U);
}

// A proxy setting that is not a proxy URL stops the start; its password
// stays out of the message.
TEST_F(BootstrapTest, RefusesABadProxySettingWithoutShowingThePassword) {
  for (const std::string bad : {"proxy.lan:3128", "socks4://ann:s3cret@proxy:1080", "http://ann:s3cret@:3128"}) {
    SCOPED_TRACE(bad);
    cfg_->Proxy = bad;
    auto r = Boot(cfg_);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), ::testing::StartsWith("proxy "));
    EXPECT_THAT(r.error().Message(), ::testing::Not(::testing::HasSubstr("s3cret")));
  }
  cfg_->Proxy.clear();
  cfg_->ProxyOnly = true;
  loomcrest::testing::ScopedEnv env;
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.Unset(v);
  }
  auto unreachable = Boot(cfg_);
  ASSERT_FALSE(unreachable.has_value()) << "proxy only without any proxy cannot reach the service";
  EXPECT_THAT(unreachable.error().Message(), ::testing::StartsWith("proxy only is set, but no proxy applies"));
  EXPECT_EQ(fake_.RequestCount(), 0U);
  cfg_->Proxy = "socks5h://ann:s3cret@127.0.0.1:9";
  cfg_->ProxyOnly = true;
  auto booted = Boot(cfg_);
  ASSERT_TRUE(booted.has_value()) << "a valid setting starts (the service is asked later)";
  const observe::Snapshot snap = booted->state->Snapshot();
  EXPECT_EQ(snap.Proxy.URL, "socks5h://ann:***@127.0.0.1:9");
  EXPECT_TRUE(snap.Proxy.Only);
  const std::string shown = observe::EncodeSnapshot(snap);
  EXPECT_THAT(shown, ::testing::HasSubstr(R"("proxy":{"url":"socks5h://ann:***@127.0.0.1:9")"));
  EXPECT_THAT(shown + booted->metrics->Render(true, "0.1.0"), ::testing::Not(::testing::HasSubstr("s3cret")));
}

TEST_F(BootstrapTest, RevocationAtStartIsStoredUntilRePair) {
  fake_.SetRevoked(true);
  auto r = Boot(cfg_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "client revoked or deleted by server");
  auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  const std::string revoked_at = core::FormatRFC3339(core::Time::UTC(clock_->Now()));
  EXPECT_EQ(file.at("revoked_at"), revoked_at);

  // The next start reads the mark from the file and refuses.
  auto next = std::make_shared<config::Config>(config::Defaults());
  next->ConfigPath = ConfigFile();
  ASSERT_FALSE(config::LoadFromFile(next.get(), ConfigFile()));
  next->ServerBaseURL = fake_.BaseURL();
  r = Boot(next);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "client is marked revoked since " + revoked_at + "; please re-pair manually (--re-pair)");

  // With re-pairing the mark and credentials go and no settings request is made.
  const size_t requests = fake_.RequestCount();
  next->RePair = true;
  r = Boot(next);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(fake_.RequestCount(), requests);
  file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  EXPECT_FALSE(file.contains("revoked_at"));
  EXPECT_TRUE(!file.contains("client_id") || file.at("client_id") == "");
  EXPECT_FALSE(r->state->Snapshot().Paired);
}

// A service that takes the connection and never answers holds the start for
// kStartRefreshTimeout at most, and not at all once the program is stopping.
TEST_F(BootstrapTest, StartRefreshEndsAtItsDeadlineOrTheStop) {
  struct Case {
    const char* name;
    bool stop;  // the program is asked to stop while the request waits
    size_t want_lines;
  } cases[] = {{"deadline", false, 1}, {"stop", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Enqueue(kConfigPath, loomcrest::testing::FakeReply::Hang());
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::optional<core::Result<Bootstrapped>> result;
    const size_t before = fake_.RequestCount();
    std::jthread boot([&, ctx = ctx] {
      BootstrapOptions options;
      options.clock = clock_;
      options.ctx = ctx;
      result = Bootstrap(cfg_, "0.1.0", options);
    });
    ASSERT_TRUE(fake_.WaitForRequests(before + 1));
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    if (c.stop) {
      cancel();
    } else {
      clock_->Advance(kStartRefreshTimeout);
    }
    boot.join();
    ASSERT_TRUE(result->has_value()) << result->error();
    EXPECT_EQ(CountLogLines((*result)->state->Snapshot(),
                            "runtime config refresh failed, using local defaults: GET /api/client/v1/config: context "
                            "deadline exceeded"),
              c.want_lines);
    fake_.ReleaseHanging();
  }
}

TEST_F(BootstrapTest, NoCredentialsMakesNoRequest) {
  cfg_->ClientID.clear();
  auto r = Boot(cfg_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(fake_.RequestCount(), 0U);
  ASSERT_NE(r->service, nullptr);
  EXPECT_EQ(r->service->DownloadDir(), cfg_->DownloadDir);
}

TEST_F(BootstrapTest, SettingsFailuresKeepLocalDefaults) {
  // 404: no settings, nothing logged.
  fake_.Enqueue(kConfigPath, 404, R"({"error":"not_found"})");
  auto r = Boot(cfg_);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(CountLogLines(r->state->Snapshot(), "runtime config refresh failed"), 0U);

  // Unreachable: one log line, also in the State; the log now goes there.
  std::string closed_url;
  {
    loomcrest::testing::FakeService gone;
    closed_url = gone.BaseURL();
  }
  cfg_->ServerBaseURL = closed_url;
  r = Boot(cfg_);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto snap = r->state->Snapshot();
  EXPECT_EQ(CountLogLines(snap, "runtime config refresh failed, using local defaults: "), 1U);
  core::LogLine("after bootstrap");
  EXPECT_EQ(CountLogLines(r->state->Snapshot(), "after bootstrap"), 1U);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(BootstrapTest, ClientNameFromServiceIsShownAndStoredOnChange) {
  struct Case {
    const char* name;
    std::string sent;
    std::string want_state;
    bool want_written;
  } cases[] = {
      {"same name", "loomcrest", "loomcrest", false},
      {"new name", "Wohnzimmer", "Wohnzimmer", true},
      {"no name", "", "loomcrest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ConfigFile());
    cfg_->ClientName = "loomcrest";
    fake_.Enqueue(kConfigPath, 200, SettingsBody(c.sent));
    auto r = Boot(cfg_);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->state->Snapshot().ClientName, c.want_state);
    ASSERT_EQ(std::filesystem::exists(ConfigFile()), c.want_written);
    if (c.want_written) {
      auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
      EXPECT_EQ(file.at("client_name"), c.sent);
      EXPECT_EQ(cfg_->ClientName, c.sent);
    }
  }
}

// An unpaired client pairs with the service and goes to work on its own.
TEST_F(BootstrapTest, UnpairedClientPairsAndStartsWorking) {
  cfg_->ClientID.clear();
  cfg_->ClientToken.clear();
  auto r = Boot(cfg_);
  ASSERT_TRUE(r.has_value()) << r.error();
  auto service = r->service;
  ASSERT_FALSE(service->Start());
  ASSERT_TRUE(fake_.WaitForRequests(1));
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  clock_->Advance(seconds(1));  // the fake's poll_after_seconds

  ASSERT_TRUE(Eventually([&] { return !fake_.RequestsTo("/api/client/v1/jobs/lease").empty(); }));
  auto lease = fake_.RequestsTo("/api/client/v1/jobs/lease").at(0);
  EXPECT_EQ(lease.Header("Authorization"), "Client client-1:token-1");
  EXPECT_EQ(core::json::Json::parse(lease.body).at("client_id"), "client-1");
  auto snap = service->Snapshot();
  EXPECT_TRUE(snap.Running);
  EXPECT_TRUE(snap.Paired);
  EXPECT_EQ(snap.ClientID, "client-1");

  // The worker's settings refresh brought the service's name into the file.
  auto file = core::json::Json::parse(loomcrest::testing::ReadFile(ConfigFile()));
  EXPECT_EQ(file.at("client_id"), "client-1");
  EXPECT_EQ(file.at("client_name"), "fake-client");

  ASSERT_FALSE(service->Pause());
  EXPECT_FALSE(service->Snapshot().Running);
}

}  // namespace
}  // namespace loomcrest::app
