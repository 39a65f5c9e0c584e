// Runtime settings: defaults and range rules, and the ConfigManager's refresh
// against the fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "tests/support/fake_service.h"

namespace loomcrest::runtime {
namespace {

using Settings = api::RuntimeSettings;

// The fake removes its own prefix before it looks up a script, so this key is the bare service
// path. A key that differed from what the client requests would leave the queued reply unused.
constexpr char kConfigPath[] = "/api/client/v1/config";

TEST(RuntimeConfigTest, DefaultsAndRangeRules) {
  // The positional initializers in these tests run in this order: client name, poll interval,
  // parallel downloads, bandwidth limit in KiB/s, heartbeat interval, heartbeat extension, dedupe
  // claim lifetime. Reordering the struct's fields would silently change what the rows mean.
  EXPECT_EQ(DefaultSettings(), (Settings{"", 60, 1, 0, 20, 600, 1800}));
  struct Case {
    const char* name;
    Settings in;
    Settings want;
  };
  // Zero is a legal value only for bandwidth, and a negative bandwidth becomes 0. In the last row,
  // for example, 0 becomes 60, 4 stays, -1 becomes 0, 9 stays, 0 becomes 600 and 60 stays.
  const Case cases[] = {
      {"all zero keeps only bandwidth 0", {"", 0, 0, 0, 0, 0, 0}, {"", 60, 1, 0, 20, 600, 1800}},
      {"negatives fall back", {"", -1, -2, -5, -3, -4, -6}, {"", 60, 1, 0, 20, 600, 1800}},
      {"in range kept", {"Desk", 5, 3, 512, 7, 30, 86400}, {"Desk", 5, 3, 512, 7, 30, 86400}},
      {"seconds cut to one day, bandwidth and parallel left",
       {"", INT64_MAX, INT64_MAX, INT64_MAX, int64_t{1} << 55, int64_t{1} << 62, 999999999},
       {"", 86400, INT64_MAX, INT64_MAX, 86400, 86400, 86400}},
      {"each field judged alone", {"", 0, 4, -1, 9, 0, 60}, {"", 60, 4, 0, 9, 600, 60}},
  };
  for (const auto& c : cases) {
    // A separate copy goes into the call so that it can be compared with the untouched case row
    // afterwards.
    Settings in = c.in;
    EXPECT_EQ(WithDefaults(in), c.want) << c.name;
    EXPECT_EQ(in, c.in) << c.name << ": input changed";
  }
}

TEST(RuntimeConfigTest, HeartbeatIntervalAndBandwidth) {
  using std::chrono::seconds;
  Settings c = DefaultSettings();
  // These settings have not been through WithDefaults, so HeartbeatInterval has to apply the 20
  // second fallback by itself.
  c.HeartbeatIntervalSec = 0;
  EXPECT_EQ(HeartbeatInterval(c), seconds(20));
  c.HeartbeatIntervalSec = -4;
  EXPECT_EQ(HeartbeatInterval(c), seconds(20));
  c.HeartbeatIntervalSec = 7;
  EXPECT_EQ(HeartbeatInterval(c), seconds(7));
  // 2^55 s does not fit a nanosecond count; it once wrapped to 0 and divided by it.
  for (int64_t huge : {int64_t{1} << 55, int64_t{1} << 62, INT64_MAX}) {
    // A second is 10^9 ns, which is 2^9 times 5^9, so 2^55 s is a multiple of 2^64 ns and leaves 0
    // in 64 bits. The cut to one day therefore has to happen before the conversion to nanoseconds.
    c.HeartbeatIntervalSec = huge;
    EXPECT_EQ(HeartbeatInterval(c), std::chrono::hours(24)) << huge;
  }

  c.BandwidthLimitKiBPerSec = 512;
  // 512 KiB times 1024 is 524288 bytes.
  EXPECT_EQ(BandwidthLimitBytesPerSec(c), 524288);
  c.BandwidthLimitKiBPerSec = -5;
  EXPECT_EQ(BandwidthLimitBytesPerSec(WithDefaults(c)), 0);
  c.BandwidthLimitKiBPerSec = INT64_MAX;
  // Multiplying by 1024 would overflow here, so the result must stop at the largest value.
  EXPECT_EQ(BandwidthLimitBytesPerSec(c), INT64_MAX);

  // The service's keys name the defaults.
  Settings read;
  ASSERT_FALSE(api::ReadJSON(core::json::Json::parse(R"({"poll_interval_sec":60,"max_parallel_downloads":1,)"
                                                     R"("bandwidth_limit_kib_per_sec":0,"heartbeat_interval_sec":20,)"
                                                     R"("heartbeat_extend_sec":600,"dedupe_claim_ttl_sec":1800})"),
                             &read));
  EXPECT_EQ(read, DefaultSettings());
}

TEST(RuntimeConfigTest, ServiceWaitIsOneSecondToOneDay) {
  struct Case {
    int64_t in;
    // Unlike the settings, a zero or negative wait has no default to fall back to: it is raised to
    // one second. At the other end 86401 is cut to 86400.
    core::Duration want;
  } cases[] = {{INT64_MIN, std::chrono::seconds(1)},
               {-1, std::chrono::seconds(1)},
               {0, std::chrono::seconds(1)},
               {1, std::chrono::seconds(1)},
               {7, std::chrono::seconds(7)},
               {86400, std::chrono::hours(24)},
               {86401, std::chrono::hours(24)},
               {int64_t{1} << 55, std::chrono::hours(24)},
               {int64_t{1} << 62, std::chrono::hours(24)},
               {INT64_MAX, std::chrono::hours(24)}};
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceWait(c.in), c.want) << c.in;
  }
}

// Gives each test its own fake service, a client that points at it and a log of the settings
// passed to the update callback. svc_ must be declared before client_, whose initializer reads the
// service's URL. Managers keep a callback that uses this fixture, so they must not call it after
// the fixture is gone.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Managers made in one test share the client and the update log, so a test that builds several
  // must compare log sizes rather than expect a fresh log.
  ConfigManagerPtr NewManager() {
    return NewConfigManager(client_, initial_, [this](const Settings& c) {
      std::lock_guard lock(mu_);
      updates_.push_back(c);
    });
  }
  std::vector<Settings> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  testing::FakeService svc_;
  api::ClientPtr client_ = api::Client::New(svc_.BaseURL(), "client-1", "token-1");
  Settings initial_{"Local", 0, 2, 0, 15, 300, 900};  // poll interval 0 → 60
  core::ContextPtr ctx_ = core::Background();
  std::mutex mu_;
  std::vector<Settings> updates_;
};

TEST_F(ConfigManagerTest, StartsFromInitialAfterDefaults) {
  EXPECT_EQ(NewManager()->Current(), (Settings{"Local", 60, 2, 0, 15, 300, 900}));
}

TEST_F(ConfigManagerTest, NotFoundKeepsLocalSettings) {
  svc_.Enqueue(kConfigPath, 404, R"({"error":"not_found"})");
  auto m = NewManager();
  const Settings before = m->Current();
  // A 404 counts as success without new settings: no error, no callback, and the record in force
  // stays.
  EXPECT_FALSE(m->Refresh(ctx_));
  EXPECT_EQ(m->Current(), before);
  EXPECT_TRUE(Updates().empty());
  ASSERT_EQ(svc_.RequestCount(), 1U);
  EXPECT_EQ(svc_.Requests()[0].Header("Authorization"), "Client client-1:token-1");
}

TEST_F(ConfigManagerTest, RefreshAppliesDefaultsAndKeepsKnownName) {
  // The two replies are used in order, one per Refresh. The first shows that bad values go to the
  // defaults and not to the local settings: parallel downloads move from 2 to 1 and the heartbeat
  // from 15 to 20.
  svc_.Enqueue(kConfigPath, 200,
               R"({"client_name":"Server Name","poll_interval_sec":0,"max_parallel_downloads":0,)"
               R"("bandwidth_limit_kib_per_sec":-5,"heartbeat_interval_sec":0,"heartbeat_extend_sec":0,)"
               R"("dedupe_claim_ttl_sec":0,"unknown":true})");
  // With no name in the reply, the name from the first refresh stays. The other absent fields end
  // at 1, 20, 600 and 1800, which are both the defaults and the values already in force.
  svc_.Enqueue(kConfigPath, 200, R"({"poll_interval_sec":5,"bandwidth_limit_kib_per_sec":512})");
  auto m = NewManager();
  ASSERT_FALSE(m->Refresh(ctx_));
  EXPECT_EQ(m->Current(), (Settings{"Server Name", 60, 1, 0, 20, 600, 1800}));
  ASSERT_FALSE(m->Refresh(ctx_));
  const Settings want{"Server Name", 5, 1, 512, 20, 600, 1800};
  EXPECT_EQ(m->Current(), want);
  auto ups = Updates();
  ASSERT_EQ(ups.size(), 2U);
  EXPECT_EQ(ups[0].ClientName, "Server Name");
  EXPECT_EQ(ups[1], want);
}

TEST_F(ConfigManagerTest, FailedRefreshChangesNothing) {
  int port = 0;
  {
    // Starting and destroying a fake yields a port number on which nothing listens any more, so a
    // connection to it fails.
    testing::FakeService gone;
    port = gone.Port();
  }
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool revoked;
  };
  // Status 0 is not sent; it selects the branch that uses the unreachable port.
  const Case cases[] = {
      {"revoked", 403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})", true},
      {"server error", 500, "oops", false},
      {"bad value type", 200, R"({"poll_interval_sec":"5"})", false},
      {"network", 0, "", false},
  };
  for (const auto& c : cases) {
    // Each case first loads a record that differs from both the defaults and the local settings,
    // so a failure that reset the manager to either would show.
    svc_.Enqueue(kConfigPath, 200, R"({"client_name":"A","poll_interval_sec":9})");
    auto m = NewManager();
    ASSERT_FALSE(m->Refresh(ctx_));
    const Settings before = m->Current();
    const size_t updates_before = Updates().size();
    core::Error err;
    if (c.status == 0) {
      // The starting record has already been through the defaults, so the offline manager must
      // hold exactly the same values before and after its failed refresh.
      auto offline = NewConfigManager(api::Client::New("http://127.0.0.1:" + std::to_string(port), "c", "t"), before,
                                      [this](const Settings& cfg) { updates_.push_back(cfg); });
      err = offline->Refresh(ctx_);
      EXPECT_EQ(offline->Current(), before) << c.name;
    } else {
      svc_.Enqueue(kConfigPath, c.status, c.body);
      err = m->Refresh(ctx_);
    }
    EXPECT_TRUE(err) << c.name;
    EXPECT_EQ(api::IsRevoked(err), c.revoked) << c.name;
    EXPECT_EQ(m->Current(), before) << c.name;
    EXPECT_EQ(Updates().size(), updates_before) << c.name;
  }
}

// Whatever number the service sends, the settings stay usable: too large is
// cut, out of range falls back, and what JSON cannot carry as an integer
// fails the refresh and keeps the settings in force.
TEST_F(ConfigManagerTest, HostileNumbersNeverReachTheSettings) {
  // A want of 0 with ok set means that each field must show its own default; without ok, want is
  // not read.
  struct Case {
    const char* value;
    bool ok;
    int64_t want;  // heartbeat interval and poll interval after the refresh
  } cases[] = {
      {"36028797018963968", true, 86400},    // 2^55
      {"4611686018427387904", true, 86400},  // 2^62
      {"9223372036854775807", true, 86400},  // INT64_MAX
      {"18446744073709551615", false, 0},    // beyond int64
      {"-9223372036854775808", true, 0},     // falls back to the defaults
      {"0", true, 0},
      {"1.5", false, 0},
      {"1e400", false, 0},
      {"\"20\"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto m = NewManager();
    const Settings before = m->Current();
    // The text is inserted raw into the JSON, so the last case arrives as a string and not as a
    // number.
    svc_.Enqueue(kConfigPath, 200,
                 std::string(R"({"poll_interval_sec":)") + c.value + R"(,"heartbeat_interval_sec":)" + c.value +
                     R"(,"heartbeat_extend_sec":)" + c.value + R"(,"dedupe_claim_ttl_sec":)" + c.value + "}");
    core::Error err = m->Refresh(ctx_);
    const Settings now = m->Current();
    if (!c.ok) {
      EXPECT_TRUE(err);
      EXPECT_EQ(now, before);
      continue;
    }
    ASSERT_FALSE(err) << err;
    const Settings d = DefaultSettings();
    // For 2^55 all four fields become 86400; for "0" they become 20, 60, 600 and 1800.
    EXPECT_EQ(now.HeartbeatIntervalSec, c.want > 0 ? c.want : d.HeartbeatIntervalSec);
    EXPECT_EQ(now.PollIntervalSec, c.want > 0 ? c.want : d.PollIntervalSec);
    EXPECT_EQ(now.HeartbeatExtendSec, c.want > 0 ? c.want : d.HeartbeatExtendSec);
    EXPECT_EQ(now.DedupeClaimTTLSec, c.want > 0 ? c.want : d.DedupeClaimTTLSec);
    EXPECT_GE(HeartbeatInterval(now), std::chrono::seconds(1));
    EXPECT_LE(HeartbeatInterval(now), std::chrono::hours(24));
  }
}

// Readers see whole records while refreshes store new ones (run under TSan).
TEST_F(ConfigManagerTest, CurrentIsSafeDuringRefresh) {
  // Each reply carries one counter value in both fields, so a record mixed from two refreshes
  // would show two different numbers.
  std::atomic<int> n{0};
  svc_.SetHandler(kConfigPath, [&n](const testing::RecordedRequest&) {
    int i = ++n;
    return testing::FakeReply::Json(
        200, "{\"poll_interval_sec\":" + std::to_string(i) + ",\"heartbeat_interval_sec\":" + std::to_string(i) + "}");
  });
  auto m = NewManager();
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      Settings c = m->Current();
      // The starting record holds 60 and 15. The counter stops at 20, so a poll interval of 60 can
      // only mean that record, and its expected heartbeat is 15.
      ASSERT_EQ(c.PollIntervalSec == 60 ? 15 : c.PollIntervalSec, c.HeartbeatIntervalSec);
    }
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(m->Refresh(ctx_));
  }
  // The reader loops until this flag is set, so it must come before the join.
  stop = true;
  reader.join();
  EXPECT_EQ(m->Current().PollIntervalSec, 20);
}

}  // namespace
}  // namespace loomcrest::runtime
