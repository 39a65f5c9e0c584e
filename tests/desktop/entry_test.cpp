// The loomcrest-gui program as a process: flags, the single-instance lock and
// a failing start-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/version.h"
#include "internal/instance/instance.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace loomcrest {
namespace {

struct Outcome {
  int status = -1;  // exit status; -1 when it did not exit by itself
  std::string out;
  std::string err;
};

class EntryTest : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    for (const char* name : {"SERVER_BASE_URL", "CLIENT_ID", "CLIENT_TOKEN", "DOWNLOAD_DIR"}) env_.Unset(name);
  }

  Outcome RunGui(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = LOOMCREST_GUI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = (tmp_ / "stdout").string();
    const std::string errPath = (tmp_ / "stderr").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "spawn " << program;
    Outcome o;
    if (rc != 0) return o;
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "loomcrest-gui did not end";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
    o.out = testing::ReadFile(outPath);
    o.err = testing::ReadFile(errPath);
    return o;
  }
};

TEST_F(EntryTest, FlagsEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, 0}, {{"--help"}, 0}, {{"-no-such-flag"}, 2}, {{"--server"}, 2},  // value missing
  };
  for (const auto& c : cases) {
    Outcome o = RunGui(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0] << "\n" << o.err;
  }
}

TEST_F(EntryTest, VersionComesFromTheBuildAndNeedsNoLock) {
  auto lock = instance::Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  Outcome o = RunGui({"--version"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string("loomcrest-gui ") + core::kVersion + "\n");
}

// flag -> (environment variable named by its help text, default shown).
using FlagTable = std::map<std::string, std::pair<std::string, std::string>>;

// The flags of the usage text: "  -name type" lines, each followed by its help
// line, which may end in "(default X)"; a boolean without one defaults to false.
FlagTable FlagsOfHelp(const std::string& help) {
  FlagTable flags;
  std::regex flagLine(R"(^  -([a-z-]+)( \w+)?$)");
  std::regex helpLine(R"(^\s+([A-Z_]+\b)?.*?(?: \(default (.*)\))?$)");
  std::istringstream in(help);
  std::string line, text;
  std::smatch m, h;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, flagLine) || !std::getline(in, text) || !std::regex_match(text, h, helpLine))
      continue;
    std::string def = h[2].matched ? h[2].str() : (m[2].matched ? "" : "false");
    if (def.size() >= 2 && def.front() == '"') def = def.substr(1, def.size() - 2);
    flags[m[1]] = {h[1].str(), def};
  }
  return flags;
}

// The rows of the README's configuration table that name a flag.
FlagTable FlagsOfReadme(const std::string& readme) {
  FlagTable flags;
  std::regex row(R"(^\| `-([a-z-]+)` \| (?:`([A-Z_]+)`)? *\| (?:`([^`]*)`|empty) \|.*$)");
  std::istringstream in(readme);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, row)) flags[m[1]] = {m[2].str(), m[3].str()};
  }
  return flags;
}

TEST_F(EntryTest, ReadmeTableMatchesHelp) {
  env_.Unset("XDG_CONFIG_HOME");
  for (const char* name :
       {"CLIENT_NAME", "HEARTBEAT_INTERVAL_SECONDS", "HEARTBEAT_EXTEND_SECONDS", "DEDUPE_CLAIM_TTL_SECONDS",
        "MAX_CONCURRENT_DOWNLOADS", "LOG_LEVEL", "LOOMCREST_WEBUI", "LOOMCREST_OPEN_BROWSER", "LOOMCREST_NO_BROWSER",
        "LOOMCREST_WEBUI_ADDR", "XDCC_QUEUE_WAIT_SECONDS", "PROXY_ONLY"}) {
    env_.Unset(name);
  }
  Outcome o = RunGui({"--help"});
  ASSERT_EQ(o.status, 0) << o.err;
  FlagTable help = FlagsOfHelp(o.err);
  ASSERT_GT(help.size(), 10u) << o.err;
  // The README writes the home folder as "~".
  auto& config = help["config"].second;
  if (config.rfind(home_.string(), 0) == 0) config = "~" + config.substr(home_.string().size());
  FlagTable readme = FlagsOfReadme(testing::ReadFile(LOOMCREST_README_PATH));
  // The variable is checked where the help text starts with one.
  for (auto& [flag, row] : readme) {
    if (help.count(flag) != 0 && help[flag].first.empty()) row.first.clear();
  }
  EXPECT_EQ(readme, help);
}

TEST_F(EntryTest, SecondInstanceEndsWithGermanLine) {
  auto lock = instance::Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  const std::string before = testing::ReadFile(lock->path());
  Outcome o = RunGui({});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d loomcrest-gui läuft bereits\n)")))
      << o.err;
  EXPECT_EQ(testing::ReadFile(lock->path()), before) << "the holder's lock file stays untouched";
  EXPECT_EQ(before, std::to_string(getpid()) + "\n");
}

TEST_F(EntryTest, EmptyServerIsFatalAfterTakingTheLock) {
  Outcome o = RunGui({"-server", ""});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(\d\d:\d\d:\d\d SERVER_BASE_URL missing\n)"))) << o.err;
  EXPECT_TRUE(std::filesystem::exists(config_home_ / "loomcrest" / "loomcrest-gui.lock"));
  // The lock died with the process: it can be taken again.
  auto lock = instance::Acquire("loomcrest-gui");
  EXPECT_TRUE(lock.has_value());
}

}  // namespace
}  // namespace loomcrest
