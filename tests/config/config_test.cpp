// Defaults, client.json bytes, environment, flags and persistence.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/config/clients.h"
#include "internal/config/config.h"
#include "internal/config/env.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::config {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAllVars[] = {"SERVER_BASE_URL",
                                    "CLIENT_NAME",
                                    "CLIENT_ID",
                                    "CLIENT_TOKEN",
                                    "DOWNLOAD_DIR",
                                    "HEARTBEAT_INTERVAL_SECONDS",
                                    "HEARTBEAT_EXTEND_SECONDS",
                                    "DEDUPE_CLAIM_TTL_SECONDS",
                                    "MAX_CONCURRENT_DOWNLOADS",
                                    "LOG_LEVEL",
                                    "LOOMCREST_WEBUI",
                                    "LOOMCREST_OPEN_BROWSER",
                                    "LOOMCREST_NO_BROWSER",
                                    "LOOMCREST_WEBUI_ADDR",
                                    "LOOMCREST_WEBUI_PASSWORD",
                                    "XDCC_QUEUE_WAIT_SECONDS",
                                    "PROXY",
                                    "PROXY_ONLY",
                                    "IRC_NICK"};

core::Time At(std::string_view rfc3339) { return core::ParseRFC3339(rfc3339).value(); }

// A private HOME/XDG_CONFIG_HOME and none of the program's variables set.
class ConfigTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    for (const char* v : kAllVars) {
      env_.Unset(v);
    }
  }
  [[nodiscard]] fs::path ClientJSON() const { return config_home_ / "loomcrest" / "client.json"; }
  Config LoadOK(const std::vector<std::string>& args = {}) {
    LoadOutcome out = LoadArgs(args);
    EXPECT_FALSE(out.exit_code.has_value()) << out.output;
    return out.config;
  }
};

TEST_F(ConfigTest, DefaultsWithoutFileEnvironmentOrFlags) {
  Config c = LoadOK();
  EXPECT_EQ(c.ConfigPath, ClientJSON().string());
  EXPECT_EQ(c.ServerBaseURL, "https://loomcrest.example");
  EXPECT_EQ(c.ClientName, "loomcrest");
  EXPECT_EQ(c.DownloadDir, "./downloads");
  EXPECT_EQ(c.ClientID, "");
  EXPECT_EQ(c.ClientToken, "");
  EXPECT_FALSE(c.PairedAt.has_value());
  EXPECT_FALSE(c.RevokedAt.has_value());
  EXPECT_EQ(c.Settings, runtime::DefaultSettings());
  EXPECT_EQ(c.Settings.HeartbeatIntervalSec, 20);
  EXPECT_EQ(c.Settings.HeartbeatExtendSec, 600);
  EXPECT_EQ(c.Settings.DedupeClaimTTLSec, 1800);
  EXPECT_EQ(c.Settings.MaxParallelDownloads, 1);
  EXPECT_EQ(c.LogLevel, "info");
  EXPECT_TRUE(c.EnableWebUI);
  EXPECT_FALSE(c.OpenBrowser || c.NoBrowser || c.Headless || c.RePair || c.PrintCodeOnly);
  EXPECT_EQ(c.WebUIListenAddr, "127.0.0.1:23324");
  EXPECT_EQ(c.XDCCQueueWaitSeconds, 6 * 3600);
  EXPECT_FALSE(fs::exists(ClientJSON())) << "a plain start never writes client.json";
}

TEST_F(ConfigTest, UserConfigDirFollowsXdgThenHome) {
  EXPECT_EQ(UserConfigDir().value(), config_home_.string());
  env_.Set("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(UserConfigDir().value(), (home_ / ".config").string());
  EXPECT_EQ(DefaultClientsConfigPath(), (home_ / ".config" / "loomcrest" / "clients.json").string());
  env_.Unset("XDG_CONFIG_HOME");
  env_.Unset("HOME");
  EXPECT_FALSE(UserConfigDir().has_value());
  EXPECT_EQ(DefaultConfigPath(), "./client.json");
  EXPECT_EQ(DefaultClientsConfigPath(), "./clients.json");
}

TEST(EncodePersistedTest, ExactBytesWithTimesAndEscaping) {
  Config c;
  c.ServerBaseURL = "https://svc.example/?a=1&b=<2>";
  c.ClientID = "3f1c0a52-7d1e-4c55-9a1b-2f0c9e6d8a11";
  c.ClientToken = "tok";
  c.PairedAt = core::Time::UTC(At("2026-03-01T12:34:56.123456789Z").Point());
  c.ClientName = "Büro <PC>";
  c.DownloadDir = "/data/dl";
  c.RevokedAt = At("2026-03-02T01:02:03.5+02:00");
  EXPECT_EQ(EncodePersisted(c),
            "{\n"
            "  \"server_base_url\": \"https://svc.example/?a=1\\u0026b=\\u003c2\\u003e\",\n"
            "  \"client_id\": \"3f1c0a52-7d1e-4c55-9a1b-2f0c9e6d8a11\",\n"
            "  \"client_token\": \"tok\",\n"
            "  \"paired_at\": \"2026-03-01T12:34:56.123456789Z\",\n"
            "  \"client_name\": \"Büro \\u003cPC\\u003e\",\n"
            "  \"download_dir\": \"/data/dl\",\n"
            "  \"revoked_at\": \"2026-03-02T01:02:03.5+02:00\"\n"
            "}\n");
}

TEST(EncodePersistedTest, AbsentTimesAreLeftOutAndZeroFractionCut) {
  Config c;
  EXPECT_EQ(EncodePersisted(c),
            "{\n"
            "  \"server_base_url\": \"https://loomcrest.example\",\n"
            "  \"client_id\": \"\",\n"
            "  \"client_token\": \"\",\n"
            "  \"client_name\": \"loomcrest\",\n"
            "  \"download_dir\": \"./downloads\"\n"
            "}\n");
  c.PairedAt = At("2026-03-01T12:34:56.000000000Z");
  EXPECT_THAT(EncodePersisted(c), HasSubstr("\"paired_at\": \"2026-03-01T12:34:56Z\",\n"));
  EXPECT_THAT(EncodePersisted(c), Not(HasSubstr("revoked_at")));
}

TEST_F(ConfigTest, PersistCreatesFoldersAndA0600File) {
  Config c = Defaults();
  c.ConfigPath = (tmp_ / "a" / "b" / "client.json").string();
  c.ClientID = "id-1";
  mode_t old = ::umask(022);
  core::Error err = Persist(c);
  ::umask(old);
  ASSERT_TRUE(err.IsNil()) << err;
  EXPECT_EQ(ReadFile(c.ConfigPath), EncodePersisted(c));
  EXPECT_EQ(fs::status(c.ConfigPath).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto dir_perms = fs::status(tmp_ / "a").permissions();
  EXPECT_EQ(dir_perms, fs::perms(0755));
  // Only client.json in the folder: the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "a" / "b"), fs::directory_iterator()), 1);
}

// The file holds the token: group and other bits of an existing file go, the
// owner's bits stay.
TEST_F(ConfigTest, PersistReplacesTheFileAndClearsGroupAndOtherBits) {
  struct Case {
    fs::perms before;
    fs::perms after;
  } cases[] = {{fs::perms(0640), fs::perms(0600)},
               {fs::perms(0666), fs::perms(0600)},
               {fs::perms(0604), fs::perms(0600)},
               {fs::perms(0600), fs::perms(0600)},
               {fs::perms(0400), fs::perms(0400)}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.before));
    Config c = Defaults();
    fs::remove(c.ConfigPath);
    WriteFile(c.ConfigPath, "{\"client_id\":\"old\"}");
    fs::permissions(c.ConfigPath, tc.before);
    struct stat before {};
    ASSERT_EQ(::stat(c.ConfigPath.c_str(), &before), 0);
    c.ClientName = "neu";
    ASSERT_TRUE(Persist(c).IsNil());
    EXPECT_EQ(ReadFile(c.ConfigPath), EncodePersisted(c));
    EXPECT_EQ(fs::status(c.ConfigPath).permissions(), tc.after);
    struct stat after {};
    ASSERT_EQ(::stat(c.ConfigPath.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written to a new file and renamed over the old one";
  }
}

TEST_F(ConfigTest, PersistWritesThroughASymbolicLink) {
  Config c = Defaults();
  fs::path real = tmp_ / "dotfiles" / "client.json";
  WriteFile(real, "{}");
  fs::create_directories(ClientJSON().parent_path());
  fs::create_symlink(real, ClientJSON());
  ASSERT_TRUE(Persist(c).IsNil());
  EXPECT_TRUE(fs::is_symlink(ClientJSON()));
  EXPECT_EQ(ReadFile(real), EncodePersisted(c));
}

// The mended fault: a write that fails in mid-file leaves the old client.json whole.
TEST_F(ConfigTest, FailedWriteLeavesTheOldFileIntact) {
  Config c = Defaults();
  ASSERT_TRUE(Persist(c).IsNil());
  const std::string old = ReadFile(c.ConfigPath);
  c.ClientName = std::string(4096, 'x');

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 100;  // the write stops after 100 bytes, like a full disk
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  core::Error err = Persist(c);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(err.IsNil());
  EXPECT_EQ(ReadFile(c.ConfigPath), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(ClientJSON().parent_path()), fs::directory_iterator()), 1)
      << "the temporary file was removed";
}

TEST_F(ConfigTest, PersistErrors) {
  Config c;
  c.ConfigPath = "";
  EXPECT_EQ(Persist(c).Message(), "config path missing");
  WriteFile(tmp_ / "file", "x");
  c.ConfigPath = (tmp_ / "file" / "sub" / "client.json").string();
  EXPECT_FALSE(Persist(c).IsNil());
}

TEST_F(ConfigTest, LoadFromFileRules) {
  Config c;
  c.ClientID = "keep";
  c.ClientName = "keep-name";
  c.PairedAt = At("2020-01-01T00:00:00Z");
  c.RevokedAt = At("2020-01-01T00:00:00Z");
  WriteFile(tmp_ / "c.json", R"({"Server_Base_URL": "https://a.example", "client_id": "", "CLIENT_TOKEN": "t",
      "paired_at": null, "extra": [1, 2], "download_dir": "/dl",
      "revoked_at": "2026-01-02T03:04:05.25+01:00"})");
  ASSERT_TRUE(LoadFromFile(&c, (tmp_ / "c.json").string()).IsNil());
  EXPECT_EQ(c.ServerBaseURL, "https://a.example");
  EXPECT_EQ(c.ClientID, "keep") << "an empty string leaves the field";
  EXPECT_EQ(c.ClientName, "keep-name") << "a missing key leaves the field";
  EXPECT_EQ(c.ClientToken, "t");
  EXPECT_EQ(c.DownloadDir, "/dl");
  EXPECT_FALSE(c.PairedAt.has_value()) << "null counts as absent and drops the earlier value";
  ASSERT_TRUE(c.RevokedAt.has_value());
  EXPECT_EQ(*c.RevokedAt, At("2026-01-02T02:04:05.25Z"));
}

TEST_F(ConfigTest, BadFilesChangeNothing) {
  for (std::string content : {"{not json", R"({"client_id": 5, "client_name": "x"})", R"([1])",
                              R"({"paired_at": "yesterday", "client_name": "x"})"}) {
    SCOPED_TRACE(content);
    Config c;
    c.PairedAt = At("2020-01-01T00:00:00Z");
    WriteFile(tmp_ / "c.json", content);
    EXPECT_FALSE(LoadFromFile(&c, (tmp_ / "c.json").string()).IsNil());
    EXPECT_EQ(c.ClientName, "loomcrest");
    EXPECT_TRUE(c.PairedAt.has_value());
  }
  Config c;
  EXPECT_FALSE(LoadFromFile(&c, (tmp_ / "missing.json").string()).IsNil());
}

TEST_F(ConfigTest, RoundTripThroughLoad) {
  Config c = Defaults();
  c.ClientID = "id";
  c.ClientToken = "secret";
  c.PairedAt = core::Time::UTC(At("2026-05-06T07:08:09.000001Z").Point());
  ASSERT_TRUE(Persist(c).IsNil());
  Config back = LoadOK();
  EXPECT_EQ(back.ClientID, "id");
  EXPECT_EQ(back.ClientToken, "secret");
  EXPECT_EQ(back.PairedAt, c.PairedAt);
  EXPECT_FALSE(back.RevokedAt.has_value());
}

struct AtoiCase {
  const char* value;
  int64_t want;
};
class AtoiEnvTest : public ::testing::TestWithParam<AtoiCase> {};
TEST_P(AtoiEnvTest, ParsesOrFallsBack) {
  loomcrest::testing::ScopedEnv env;
  env.Set("LOOMCREST_TEST_INT", GetParam().value);
  EXPECT_EQ(AtoiEnv("LOOMCREST_TEST_INT", 20), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Values, AtoiEnvTest,
                         ::testing::Values(AtoiCase{"15", 15}, AtoiCase{"-5", -5}, AtoiCase{"+7", 7}, AtoiCase{"0", 0},
                                           AtoiCase{"", 20}, AtoiCase{"abc", 20}, AtoiCase{" 15", 20},
                                           AtoiCase{"15 ", 20}, AtoiCase{"1.5", 20},
                                           AtoiCase{"9223372036854775807", INT64_MAX},
                                           AtoiCase{"-9223372036854775808", INT64_MIN},
                                           AtoiCase{"9223372036854775808", 20}, AtoiCase{"-", 20}));

struct BoolCase {
  const char* value;
  bool def;
  bool want;
};
class BoolEnvTest : public ::testing::TestWithParam<BoolCase> {};
TEST_P(BoolEnvTest, Words) {
  loomcrest::testing::ScopedEnv env;
  env.Set("LOOMCREST_TEST_BOOL", GetParam().value);
  EXPECT_EQ(BoolEnv("LOOMCREST_TEST_BOOL", GetParam().def), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Values, BoolEnvTest,
                         ::testing::Values(BoolCase{" Off ", true, false}, BoolCase{"maybe", true, true},
                                           BoolCase{"maybe", false, false}, BoolCase{"YES", false, true},
                                           BoolCase{"1", false, true}, BoolCase{"on", false, true},
                                           BoolCase{"0", true, false}, BoolCase{"No", true, false},
                                           BoolCase{"\tTRUE\n", false, true}, BoolCase{"", true, true}));

TEST(GetEnvTest, EmptyCountsAsUnset) {
  loomcrest::testing::ScopedEnv env;
  env.Set("LOOMCREST_TEST_TEXT", "");
  EXPECT_EQ(GetEnv("LOOMCREST_TEST_TEXT", "def"), "def");
  env.Set("LOOMCREST_TEST_TEXT", " x ");
  EXPECT_EQ(GetEnv("LOOMCREST_TEST_TEXT", "def"), " x ") << "not trimmed";
  env.Unset("LOOMCREST_TEST_TEXT");
  EXPECT_EQ(GetEnv("LOOMCREST_TEST_TEXT", "def"), "def");
}

TEST_F(ConfigTest, EnvironmentOverridesFile) {
  WriteFile(ClientJSON(), R"({"server_base_url": "https://file.example", "client_name": "file",
      "client_id": "file-id", "client_token": "file-tok", "download_dir": "/file"})");
  env_.Set("SERVER_BASE_URL", "https://env.example");
  env_.Set("CLIENT_TOKEN", "env-tok");
  env_.Set("CLIENT_NAME", "");  // empty: the file's value stays
  env_.Set("HEARTBEAT_EXTEND_SECONDS", "90");
  env_.Set("DEDUPE_CLAIM_TTL_SECONDS", "60");
  env_.Set("MAX_CONCURRENT_DOWNLOADS", "3");
  env_.Set("LOG_LEVEL", "debug");
  env_.Set("LOOMCREST_OPEN_BROWSER", "yes");
  env_.Set("LOOMCREST_WEBUI_ADDR", "0.0.0.0:1");
  env_.Set("LOOMCREST_WEBUI_PASSWORD", "env-pw");
  Config c = LoadOK();
  EXPECT_EQ(c.ServerBaseURL, "https://env.example");
  EXPECT_EQ(c.ClientName, "file");
  EXPECT_EQ(c.ClientID, "file-id");
  EXPECT_EQ(c.ClientToken, "env-tok");
  EXPECT_EQ(c.DownloadDir, "/file");
  EXPECT_EQ(c.Settings.HeartbeatExtendSec, 90);
  EXPECT_EQ(c.Settings.DedupeClaimTTLSec, 60);
  EXPECT_EQ(c.Settings.MaxParallelDownloads, 3);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_TRUE(c.OpenBrowser);
  EXPECT_EQ(c.WebUIListenAddr, "0.0.0.0:1");
  EXPECT_EQ(c.WebUIPassword, "env-pw");
}

TEST_F(ConfigTest, FlagsOverrideEnvironmentAndFile) {
  WriteFile(ClientJSON(), R"({"server_base_url": "https://file.example", "download_dir": "/file"})");
  env_.Set("SERVER_BASE_URL", "https://env.example");
  env_.Set("HEARTBEAT_INTERVAL_SECONDS", "15");
  env_.Set("MAX_CONCURRENT_DOWNLOADS", "3");
  env_.Set("LOOMCREST_WEBUI_PASSWORD", "env-pw");
  Config c = LoadOK({"-server", "https://flag.example", "--heartbeat-interval=30", "-max-concurrent=2", "--name",
                     "Flag Name", "-client-id=cid", "-token", "ftok", "-dir=/flagdir", "-heartbeat-extend", "-1",
                     "-dedupe-ttl=7", "-log-level", "debug", "-webui-addr=:9", "-webui-password", "flag-pw"});
  EXPECT_EQ(c.ServerBaseURL, "https://flag.example");
  EXPECT_EQ(c.Settings.HeartbeatIntervalSec, 30);
  EXPECT_EQ(c.Settings.MaxParallelDownloads, 2);
  EXPECT_EQ(c.ClientName, "Flag Name");
  EXPECT_EQ(c.ClientID, "cid");
  EXPECT_EQ(c.ClientToken, "ftok");
  EXPECT_EQ(c.DownloadDir, "/flagdir");
  EXPECT_EQ(c.Settings.HeartbeatExtendSec, -1);
  EXPECT_EQ(c.Settings.DedupeClaimTTLSec, 7);
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.WebUIListenAddr, ":9");
  EXPECT_EQ(c.WebUIPassword, "flag-pw");
}

struct HeartbeatCase {
  const char* env;  // nullptr: unset
  std::vector<std::string> args;
  int64_t want_seconds;
};
class HeartbeatTest : public ConfigTest, public ::testing::WithParamInterface<HeartbeatCase> {};
TEST_P(HeartbeatTest, EnvironmentAndFlag) {
  if (GetParam().env != nullptr) {
    env_.Set("HEARTBEAT_INTERVAL_SECONDS", GetParam().env);
  }
  EXPECT_EQ(LoadOK(GetParam().args).Settings.HeartbeatIntervalSec, GetParam().want_seconds);
}
INSTANTIATE_TEST_SUITE_P(Cases, HeartbeatTest,
                         ::testing::Values(HeartbeatCase{"15", {"-heartbeat-interval", "30"}, 30},
                                           HeartbeatCase{"15", {}, 15}, HeartbeatCase{"abc", {}, 20},
                                           HeartbeatCase{" 15", {}, 20}, HeartbeatCase{"-5", {}, -5},
                                           HeartbeatCase{nullptr, {"--heartbeat-interval=0"}, 0}));

// The queue wait from client.json, the environment and the flag, and what
// Persist keeps of it: a value other than the default survives a rewrite.
TEST_F(ConfigTest, XDCCQueueWaitFromEachSource) {
  struct Case {
    const char* name;
    const char* file_value;  // nullptr: no key in client.json
    const char* env;         // nullptr: unset
    std::vector<std::string> args;
    int64_t want_seconds;
  };
  const Case cases[] = {
      {"default", nullptr, nullptr, {}, 6 * 3600},
      {"file", "600", nullptr, {}, 600},
      {"environment over file", "600", "0", {}, 0},
      {"flag over environment", "600", "0", {"-xdcc-queue-wait", "900"}, 900},
      {"unparsable environment keeps the file's", "600", "soon", {}, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key =
        c.file_value == nullptr ? "" : fmt::format(R"(, "xdcc_queue_wait_seconds": {})", c.file_value);
    WriteFile(ClientJSON(), R"({"client_id": "id")" + key + "}");
    if (c.env != nullptr) {
      env_.Set("XDCC_QUEUE_WAIT_SECONDS", c.env);
    } else {
      env_.Unset("XDCC_QUEUE_WAIT_SECONDS");
    }
    Config cfg = LoadOK(c.args);
    EXPECT_EQ(cfg.XDCCQueueWaitSeconds, c.want_seconds);
    ASSERT_TRUE(Persist(cfg).IsNil());
    const std::string stored = ReadFile(ClientJSON());
    if (c.want_seconds == 6 * 3600) {
      EXPECT_THAT(stored, Not(HasSubstr("xdcc_queue_wait_seconds")));
    } else {
      EXPECT_THAT(stored, HasSubstr(fmt::format("\"xdcc_queue_wait_seconds\": {}\n", c.want_seconds)));
    }
  }
}

// The proxy and "proxy only" from each source; stored only when set, and
// the usage never shows the proxy's value (it may hold a password).
TEST_F(ConfigTest, ProxyFromEachSource) {
  struct Case {
    const char* name;
    std::string file;  // extra keys of client.json
    std::string proxy_env, only_env;
    std::vector<std::string> args;
    std::string want_proxy;
    bool want_only;
  };
  const Case cases[] = {
      {"none", "", "", "", {}, "", false},
      {"file",
       R"(, "proxy": "socks5h://a:pw@vpn:1080", "proxy_only": true)",
       "",
       "",
       {},
       "socks5h://a:pw@vpn:1080",
       true},
      {"environment over file",
       R"(, "proxy": "socks5h://vpn:1080", "proxy_only": true)",
       "http://p:3128",
       "off",
       {},
       "http://p:3128",
       false},
      {"flags over environment",
       "",
       "http://p:3128",
       "",
       {"-proxy", "socks5://q:1", "-proxy-only"},
       "socks5://q:1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(ClientJSON(), R"({"client_id": "id")" + c.file + "}");
    c.proxy_env.empty() ? env_.Unset("PROXY") : env_.Set("PROXY", c.proxy_env);
    c.only_env.empty() ? env_.Unset("PROXY_ONLY") : env_.Set("PROXY_ONLY", c.only_env);
    Config cfg = LoadOK(c.args);
    EXPECT_EQ(cfg.Proxy, c.want_proxy);
    EXPECT_EQ(cfg.ProxyOnly, c.want_only);
    ASSERT_TRUE(Persist(cfg).IsNil());
    const std::string stored = ReadFile(ClientJSON());
    EXPECT_EQ(stored.find("\"proxy\""), c.want_proxy.empty() ? std::string::npos : stored.find("\"proxy\""));
    EXPECT_EQ(stored.find("\"proxy_only\": true") != std::string::npos, c.want_only) << stored;
    EXPECT_EQ(fs::status(ClientJSON()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  env_.Set("PROXY", "socks5://ann:s3cret@vpn:1080");
  LoadOutcome help = LoadArgs({"-h"});
  EXPECT_THAT(help.output, HasSubstr("-proxy"));
  EXPECT_THAT(help.output, Not(HasSubstr("s3cret")));
}

TEST_F(ConfigTest, SwitchesFromEnvironmentAndFlags) {
  env_.Set("LOOMCREST_WEBUI", "  Off ");
  EXPECT_FALSE(LoadOK().EnableWebUI);
  env_.Set("LOOMCREST_WEBUI", "maybe");
  EXPECT_TRUE(LoadOK().EnableWebUI);

  env_.Set("LOOMCREST_WEBUI", "on");
  env_.Set("LOOMCREST_OPEN_BROWSER", "on");
  Config headless = LoadOK({"-headless"});
  EXPECT_TRUE(headless.Headless);
  EXPECT_FALSE(headless.EnableWebUI);
  EXPECT_FALSE(headless.OpenBrowser);

  Config nob = LoadOK({"-open-browser", "--no-browser"});
  EXPECT_TRUE(nob.NoBrowser);
  EXPECT_FALSE(nob.OpenBrowser);

  Config off = LoadOK({"-webui=false", "-re-pair", "-print-code-only=true"});
  EXPECT_FALSE(off.EnableWebUI);
  EXPECT_TRUE(off.RePair);
  EXPECT_TRUE(off.PrintCodeOnly);
}

TEST_F(ConfigTest, NamedConfigFileOnlyFillsGaps) {
  WriteFile(ClientJSON(), R"({"client_id": "default-id", "download_dir": "/default"})");
  fs::path second = tmp_ / "second.json";
  WriteFile(second, R"({"server_base_url": "https://second.example", "client_id": "second-id",
      "client_token": "second-tok", "client_name": "second", "download_dir": "/second",
      "paired_at": "2026-01-01T00:00:00Z", "revoked_at": "2026-02-01T00:00:00Z"})");
  env_.Set("CLIENT_NAME", "env-name");
  Config c = LoadOK({"--config", second.string()});
  EXPECT_EQ(c.ConfigPath, second.string());
  EXPECT_EQ(c.ClientID, "default-id");
  EXPECT_EQ(c.ClientToken, "second-tok");
  EXPECT_EQ(c.ServerBaseURL, "https://loomcrest.example") << "the default already filled it";
  EXPECT_EQ(c.ClientName, "env-name");
  EXPECT_EQ(c.DownloadDir, "/default") << "never taken from the named file";
  EXPECT_EQ(c.PairedAt, At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(c.RevokedAt, At("2026-02-01T00:00:00Z"));

  Config empty_server = LoadOK({"-server=", "-config", second.string()});
  EXPECT_EQ(empty_server.ServerBaseURL, "https://second.example");

  // Later writes go to the named file.
  ASSERT_TRUE(Persist(c).IsNil());
  EXPECT_EQ(ReadFile(second), EncodePersisted(c));
}

TEST_F(ConfigTest, EmptyConfigFlagWritesNothing) {
  Config c = LoadOK({"-config="});
  c.ClientID = "x";
  c.PairedAt = At("2026-01-01T00:00:00Z");
  EXPECT_EQ(Persist(c).Message(), "config path missing");
  EXPECT_TRUE(ClearCredentials(&c).IsNil());
  EXPECT_EQ(c.ClientID, "");
  EXPECT_FALSE(c.PairedAt.has_value());
  EXPECT_FALSE(fs::exists(ClientJSON()));
}

TEST_F(ConfigTest, ClearCredentialsPersists) {
  Config c = Defaults();
  c.ClientID = "id";
  c.ClientToken = "tok";
  c.PairedAt = At("2026-01-01T00:00:00Z");
  c.RevokedAt = At("2026-01-02T00:00:00Z");
  c.ClientName = "mine";
  ASSERT_TRUE(ClearCredentials(&c).IsNil());
  EXPECT_TRUE(c.ClientID.empty() && c.ClientToken.empty() && !c.PairedAt && !c.RevokedAt);
  EXPECT_EQ(ReadFile(c.ConfigPath),
            "{\n  \"server_base_url\": \"https://loomcrest.example\",\n  \"client_id\": \"\",\n"
            "  \"client_token\": \"\",\n  \"client_name\": \"mine\",\n  \"download_dir\": \"./downloads\"\n}\n");
}

TEST_F(ConfigTest, MarkRevokedStoresNowInUTC) {
  Config c = Defaults();
  core::TimePoint now = At("2026-04-05T06:07:08.09+02:00").Point();
  ASSERT_TRUE(MarkRevoked(&c, now).IsNil());
  ASSERT_TRUE(c.RevokedAt.has_value());
  EXPECT_EQ(c.RevokedAt->OffsetSeconds(), 0);
  EXPECT_THAT(ReadFile(c.ConfigPath), HasSubstr("  \"revoked_at\": \"2026-04-05T04:07:08.09Z\"\n}\n"));

  Config d = Defaults();
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(MarkRevoked(&d).IsNil());
  EXPECT_GE(d.RevokedAt->Point(), before - std::chrono::seconds(1));
}

TEST_F(ConfigTest, ClientsConfig) {
  EXPECT_EQ(LoadClientsConfig().IRCNick, "");
  fs::path clients = config_home_ / "loomcrest" / "clients.json";
  WriteFile(clients, R"({"IRC_Nick": "nick1", "other": true})");
  EXPECT_EQ(LoadClientsConfig().IRCNick, "nick1");
  env_.Set("IRC_NICK", "envnick");
  EXPECT_EQ(LoadClientsConfig().IRCNick, "envnick");
  env_.Set("IRC_NICK", "");
  WriteFile(clients, "{broken");
  EXPECT_EQ(LoadClientsConfig().IRCNick, "");
}

// The nick goes into IRC lines, so a line break or NUL in it is refused.
TEST_F(ConfigTest, ClientsConfigRefusesNickThatBreaksTheLine) {
  fs::path clients = config_home_ / "loomcrest" / "clients.json";
  for (const char* nick : {R"(nick\r\nQUIT :x)", R"(nick\nQUIT)", R"(nick\rQUIT)", R"(ni\u0000ck)"}) {
    SCOPED_TRACE(nick);
    WriteFile(clients, std::string(R"({"irc_nick": ")") + nick + "\"}");
    EXPECT_EQ(LoadClientsConfig().IRCNick, "");
  }
  WriteFile(clients, R"({"irc_nick": "nick1"})");
  env_.Set("IRC_NICK", "env\nQUIT");
  EXPECT_EQ(LoadClientsConfig().IRCNick, "");
}

TEST_F(ConfigTest, LoadEndsTheProcessOnHelpAndBadFlags) {
  const char* help[] = {"loomcrest-gui", "--help"};
  EXPECT_EXIT(Load(2, help), ::testing::ExitedWithCode(0), "Usage of loomcrest-gui:");
  const char* bad[] = {"loomcrest-gui", "-nope"};
  EXPECT_EXIT(Load(2, bad), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope");
  const char* ok[] = {"loomcrest-gui", "-name", "x", "rest", "-nope"};
  EXPECT_EQ(Load(5, ok).ClientName, "x");
}

}  // namespace
}  // namespace loomcrest::config
