// End to end: the real desktop program, offscreen, against the demo planning
// service in this process. Each test gives the program a private HOME and
// configuration folder and judges it by what the service recorded and by the
// files it left in its download folder.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <httplib.h>

#include "internal/core/clock.h"
#include "tests/download/http/http_servers.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"
#include "tools/demo_service/server.h"

namespace loomcrest::e2e {
namespace {

class E2ETest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    // LOOMCREST_E2E_GUI points the suite at another build of the program.
    const char* other = std::getenv("LOOMCREST_E2E_GUI");
    gui_ = other != nullptr && *other != '\0' ? other : LOOMCREST_GUI_PATH;
    if (gui_.empty() || !fs::exists(gui_)) {
      GTEST_SKIP() << "the desktop program is not built";
    }
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    // Qt and fontconfig keep caches until exit; leak reports of the child are not this suite's subject.
    env_.Set("ASAN_OPTIONS", "detect_leaks=0");
  }

  std::unique_ptr<Process> StartProgram(const std::string& log_name = "client.log",
                                        const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{gui_, "-server", service_->BaseURL(), "-dir", downloads_.string(), "-name", "e2e"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, tmp_ / log_name);
    EXPECT_TRUE(p->started());
    return p;
  }

  std::string gui_;
};

TEST_F(E2ETest, PairsThroughThePageThenFinishesAnHTTPJobAndReportsA404) {
  StartService(/*auto_approve=*/false);
  AddFile("movie.bin", 3 * 1024 * 1024 + 17);
  AddHTTPJob("job-ok", "movie.bin", "Films");
  AddHTTPJob("job-404", "missing.bin");
  auto program = StartProgram();

  std::string code = WaitForPendingCode();
  ASSERT_FALSE(code.empty()) << Diagnose(*program);
  OJson start = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& r : service_->Requests(0)) {
      if (r["path"] == "/api/client/v1/register/start") {
        start = r;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(start["request"]["client_name"], "e2e");
  EXPECT_EQ(start["request"]["platform"], "linux");
  EXPECT_EQ(start["request"]["version"], "0.1.0");

  // The user approves on the pairing page.
  httplib::Client browser("127.0.0.1", service_->Port());
  auto page = browser.Get(("/clients/new?pairing_code=" + code).c_str());
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(code), std::string::npos);
  auto approved =
      browser.Post("/clients/new", "pairing_code=" + code + "&decision=approve", "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);

  ASSERT_TRUE(WaitFor([&] { return !Report("job-ok").is_null() && !Report("job-404").is_null(); }))
      << Diagnose(*program);
  std::string client_id = service_->planner().Snapshot()["clients"][0]["client_id"];
  OJson first_lease = nullptr;
  for (auto& r : service_->Requests(0)) {
    if (r["path"] == "/api/client/v1/jobs/lease" && first_lease.is_null()) {
      first_lease = r;
    }
  }
  ASSERT_FALSE(first_lease.is_null());
  EXPECT_EQ(first_lease["client_id"], client_id);
  EXPECT_EQ(first_lease["response"]["job"]["job_id"], "job-ok");

  OJson ok = Report("job-ok");
  EXPECT_EQ(ok["status"], "SUCCESS");
  EXPECT_EQ(ok["data"]["bytes"], 3 * 1024 * 1024 + 17);
  EXPECT_EQ(ok["data"]["file_path"], (downloads_ / "Films" / "movie.bin").string());
  EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / "Films" / "movie.bin"), Sha("movie.bin"));
  EXPECT_FALSE(fs::exists(downloads_ / "Films" / "movie.bin.part"));

  OJson missing = Report("job-404");
  EXPECT_EQ(missing["status"], "RETRYABLE_ERROR");
  EXPECT_EQ(missing["error"], "http_404");
  EXPECT_EQ(missing["data"]["url"], service_->BaseURL() + "/files/missing.bin");

  // The credentials are stored for the owner only and never logged.
  struct stat st {};
  ASSERT_EQ(stat(ClientJson().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  json stored = json::parse(loomcrest::testing::ReadFile(ClientJson()));
  EXPECT_EQ(stored["client_id"], client_id);
  std::string token = stored["client_token"];
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(program->Log().find(token), std::string::npos);
}

TEST_F(E2ETest, ServiceCancelsMidDownload) {
  StartService(/*auto_approve=*/true);
  AddFile("slow.bin", 8 * 1024 * 1024, /*rate_kib=*/128);
  AddHTTPJob("job-cancel", "slow.bin");
  auto program = StartProgram();
  ASSERT_TRUE(WaitFor([&] { return BytesReported("job-cancel") > 0; })) << Diagnose(*program);
  EXPECT_TRUE(fs::exists(downloads_ / "slow.bin.part"));

  ASSERT_EQ(service_->planner().CancelJob("job-cancel").status, 200);
  ASSERT_TRUE(WaitFor([&] { return !Report("job-cancel").is_null(); })) << Diagnose(*program);
  OJson r = Report("job-cancel");
  EXPECT_EQ(r["status"], "CANCELED");
  EXPECT_EQ(r["error"], "job_canceled");
  EXPECT_EQ(r["data"]["reason"], "CANCELED_BY_SERVER");
  EXPECT_EQ(r["data"]["dedupe_key"], "key-job-cancel");
  EXPECT_FALSE(fs::exists(downloads_ / "slow.bin.part"));
  EXPECT_FALSE(fs::exists(downloads_ / "slow.bin.part.meta.json"));
  EXPECT_FALSE(fs::exists(downloads_ / "slow.bin"));
  EXPECT_TRUE(program->Running());
}

// Three jobs at once, each from its own nginx sending at most 512 KiB/s: all
// three run side by side (each reports progress before any of them is done,
// and when the first is done the others are at least half way, so all three
// take about the time of one) and each file arrives byte for byte.
TEST_F(E2ETest, ThreeThrottledDownloadsRunAtOnce) {
  StartService(/*auto_approve=*/true, /*max_parallel=*/3);
  constexpr int64_t kSize = 1536 * 1024;  // 3 s at the limit
  const std::vector<std::string> files = {"one.bin", "two.bin", "three.bin"};
  std::vector<std::unique_ptr<loomcrest::testing::NginxServer>> sources;
  std::map<std::string, std::string> sha;
  for (const std::string& f : files) {
    auto& nginx = sources.emplace_back(std::make_unique<loomcrest::testing::NginxServer>("limit_rate 512k;"));
    ASSERT_TRUE(nginx->ok()) << nginx->error();
    loomcrest::testing::WriteFile(nginx->Root() / f,
                                  loomcrest::testing::RandomBytes(kSize, static_cast<unsigned>(sources.size())));
    sha[f] = loomcrest::testing::Sha256File(nginx->Root() / f);
    AddURLJob("job-" + f, nginx->URL("/" + f), f);
  }
  // One connection per download: a source's rate is nginx's per-connection
  // limit, and the partial file's size is the download's progress.
  auto program = StartProgram("client.log", {"-connections-per-download", "1"});
  const auto all = [&](const std::function<bool(const std::string&)>& pred) {
    return std::ranges::all_of(files, [&](const std::string& f) { return pred(f); });
  };
  const auto received = [&](const std::string& f) {
    std::error_code ec;
    const auto n = fs::file_size(downloads_ / (f + ".part"), ec);
    if (!ec) {
      return static_cast<int64_t>(n);
    }
    return fs::exists(downloads_ / f) ? kSize : int64_t{0};
  };
  ASSERT_TRUE(WaitFor([&] { return all([&](const std::string& f) { return BytesReported("job-" + f) > 0; }); }))
      << Diagnose(*program);
  EXPECT_TRUE(all([&](const std::string& f) { return Report("job-" + f).is_null(); }))
      << "one finished before all three were running";
  ASSERT_TRUE(WaitFor([&] { return !all([&](const std::string& f) { return Report("job-" + f).is_null(); }); }))
      << Diagnose(*program);
  for (const std::string& f : files) {
    EXPECT_GE(received(f), kSize / 2) << f << " is not half way when the first is done";
  }
  ASSERT_TRUE(WaitFor([&] { return all([&](const std::string& f) { return !Report("job-" + f).is_null(); }); }))
      << Diagnose(*program);
  for (const std::string& f : files) {
    EXPECT_EQ(Report("job-" + f)["status"], "SUCCESS") << f;
    EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / f), sha[f]) << f;
  }
}

// The program ended in the middle of a download (killed, or terminated)
// finishes the file from its partial copy when started again. Killed ten
// times in a row at random moments of the transfer, it never leaves a
// destination file behind before the last run, its partial file never
// shrinks, and the last run completes the file byte for byte.
class E2ERestartTest : public E2ETest, public ::testing::WithParamInterface<int> {
 protected:
  // One connection: the partial file grows from its start, so its size is the
  // progress (a file split over several connections is allocated whole and
  // has its own kill test).
  const std::vector<std::string> kOneConnection{"-connections-per-download", "1"};

  // Starts the program, waits until it asks for the file, lets it run for a
  // random moment and ends it with the signal; returns the partial size.
  int64_t RunAndEnd(int round, std::mt19937& rng) {
    uint64_t seen = service_->Requests(0).empty() ? 0 : uint64_t(service_->Requests(0).back()["seq"]);
    auto program = StartProgram(fmt::format("run{}.log", round), kOneConnection);
    EXPECT_TRUE(WaitFor([&] {
      for (auto& r : service_->Requests(seen + 1)) {
        if (r["path"] == "/files/resume.bin") {
          return true;
        }
      }
      return false;
    })) << Diagnose(*program);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 2000)(rng)));
    program->Signal(GetParam());
    EXPECT_TRUE(program->WaitExit(30s).has_value());
    std::error_code ec;
    auto size = fs::file_size(downloads_ / "resume.bin.part", ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
};

TEST_P(E2ERestartTest, StartedAgainResumesFromThePartialFile) {
  StartService(/*auto_approve=*/true);
  constexpr int64_t kSize = 16 * 1024 * 1024;
  AddFile("resume.bin", kSize, /*rate_kib=*/512);
  AddHTTPJob("job-resume", "resume.bin");
  const unsigned seed = std::random_device{}();
  std::cout << "E2ERestartTest seed=" << seed << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  const int rounds = GetParam() == SIGKILL ? 10 : 1;
  int64_t kept = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int64_t now = RunAndEnd(round, rng);
    ASSERT_FALSE(fs::exists(downloads_ / "resume.bin")) << "a destination before the download finished";
    EXPECT_GE(now, kept) << "the partial file shrank";
    kept = now;
    if (GetParam() == SIGTERM) {
      // Terminated, the program ends like "Beenden": the attempt is reported
      // as paused, and the service offers the job again for the next run.
      EXPECT_FALSE(ReportWith("job-resume", "RETRYABLE_ERROR", "client_paused").is_null());
      ASSERT_EQ(service_->planner().RequeueJob("job-resume").status, 200);
    }
  }
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kSize);

  ASSERT_FALSE(service_->files().SetRate("resume.bin", 0));
  uint64_t before = service_->Requests(0).back()["seq"];
  auto last = StartProgram("last.log", kOneConnection);
  ASSERT_TRUE(WaitFor([&] { return !ReportWith("job-resume", "SUCCESS", "").is_null(); })) << Diagnose(*last);
  OJson r = ReportWith("job-resume", "SUCCESS", "");
  EXPECT_EQ(r["data"]["bytes"], kSize);
  EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / "resume.bin"), Sha("resume.bin"));
  EXPECT_FALSE(fs::exists(downloads_ / "resume.bin.part"));
  EXPECT_FALSE(fs::exists(downloads_ / "resume.bin.part.meta.json"));

  // The last run asked only for the missing part.
  int64_t resumed_from = RangeStart("resume.bin", before + 1);
  EXPECT_GE(resumed_from, kept);
  EXPECT_GT(resumed_from, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, E2ERestartTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == SIGKILL ? std::string("Killed") : std::string("Terminated");
                         });

TEST_F(E2ETest, RevocationEndsTheRunAndTheNextStartRefuses) {
  StartService(/*auto_approve=*/true);
  AddFile("long.bin", 8 * 1024 * 1024, /*rate_kib=*/128);
  AddHTTPJob("job-long", "long.bin");
  auto program = StartProgram();
  ASSERT_TRUE(WaitFor([&] { return BytesReported("job-long") > 0; })) << Diagnose(*program);
  std::string client_id = service_->planner().Snapshot()["clients"][0]["client_id"];
  ASSERT_EQ(service_->planner().RevokeClient(client_id).status, 200);

  uint64_t refused_at = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (auto& r : service_->Requests(0)) {
      if (r["client_id"] == client_id && r["status"] == 403) {
        refused_at = r["seq"];
        return true;
      }
    }
    return false;
  })) << Diagnose(*program);
  // The run ends while the window stays up: a running worker would lease again
  // at once after the job, so no lease within a few seconds means it stopped.
  EXPECT_FALSE(WaitFor(
      [&] {
        for (auto& r : service_->Requests(refused_at + 1)) {
          if (r["path"] == "/api/client/v1/jobs/lease") {
            return true;
          }
        }
        return false;
      },
      3s))
      << "lease after revocation";
  EXPECT_TRUE(program->Running());
  EXPECT_FALSE(fs::exists(downloads_ / "long.bin"));
  program.reset();

  // The next start learns of the revocation from the settings request, marks it and ends.
  auto again = StartProgram("again.log");
  auto status = again->WaitExit(kLong);
  ASSERT_TRUE(status.has_value()) << Diagnose(*again);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Diagnose(*again);
  EXPECT_NE(again->Log().find("client revoked or deleted by server"), std::string::npos) << Diagnose(*again);
  json stored = json::parse(loomcrest::testing::ReadFile(ClientJson()));
  EXPECT_TRUE(stored.contains("revoked_at"));

  auto third = StartProgram("third.log");
  status = third->WaitExit(kLong);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(third->Log().find("client is marked revoked since"), std::string::npos) << Diagnose(*third);
}

// SIGTERM (the desktop ending the session) ends the program like "Beenden":
// the running job is reported as paused, its partial file stays, exit 0.
TEST_F(E2ETest, SigtermDuringADownloadReportsThePauseAndKeepsThePartialFile) {
  StartService(/*auto_approve=*/true);
  constexpr int64_t kSize = 8 * 1024 * 1024;
  AddFile("term.bin", kSize, /*rate_kib=*/128);
  AddHTTPJob("job-term", "term.bin");
  auto program = StartProgram();
  ASSERT_TRUE(WaitFor([&] { return BytesReported("job-term") > 0; })) << Diagnose(*program);

  const auto begin = std::chrono::steady_clock::now();
  program->Signal(SIGTERM);
  auto status = program->WaitExit(kLong);
  ASSERT_TRUE(status.has_value()) << Diagnose(*program);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << Diagnose(*program);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnose(*program);

  OJson r = Report("job-term");
  ASSERT_FALSE(r.is_null()) << Diagnose(*program);
  EXPECT_EQ(r["status"], "RETRYABLE_ERROR");
  EXPECT_EQ(r["error"], "client_paused");
  EXPECT_EQ(r["data"]["reason"], "CLIENT_PAUSED");
  ASSERT_TRUE(fs::exists(downloads_ / "term.bin.part"));
  EXPECT_TRUE(fs::exists(downloads_ / "term.bin.part.meta.json"));
  EXPECT_GT(fs::file_size(downloads_ / "term.bin.part"), 0U);
  EXPECT_FALSE(fs::exists(downloads_ / "term.bin"));
}

TEST_F(E2ETest, PauseAndStartFromTheWindow) {
  GTEST_SKIP()
      << "pause and start are offered only by the window and the tray menu, which an offscreen run "
         "cannot reach from outside; the same Service Pause and Start, resuming from the partial file, "
         "run end to end through the status page in HeadlessTest.PageModePauseAndStartResumeFromThePartialFile";
}

// --- XDCC through a real IRC server (ngircd) and bot (iroffer) ---

std::string Which(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (access(c.c_str(), X_OK) == 0) {
      return c;
    }
  }
  return "";
}

// The IRC server's configuration in irc/ and the bot's in irc/bot/; false when
// no admin password could be made.
bool WriteIrcConfigs(const fs::path& irc, int port) {
  loomcrest::testing::WriteFile(irc / "ngircd.conf", fmt::format(R"([Global]
Name = irc.e2e.local
Info = e2e
Listen = 127.0.0.1
Ports = {}
MotdPhrase = e2e
[Options]
PAM = no
Ident = no
DNS = no
RequireAuthPing = no
)",
                                                                 port));
  // iroffer insists on an admin password: a random one, bound to a host no one connects from.
  const char* admin_hash =
      crypt(demo::NewToken().substr(0, 16).c_str(), "ab");  // NOLINT(concurrency-mt-unsafe): one caller
  if (admin_hash == nullptr) {
    return false;
  }
  loomcrest::testing::WriteFile(irc / "bot" / "iroffer.conf", fmt::format(R"(pidfile {0}/bot.pid
logfile {0}/bot.log
statefile {0}/bot.state
connectionmethod direct
server 127.0.0.1 {1}
user_nick PackBot
user_realname e2e bot
slotsmax 2
queuesize 4
downloadhost *!*@*
adminpass {2}
adminhost nobody!nobody@192.0.2.1
channel #packs
usenatip 127.0.0.1
server_connected_raw JOIN #packs
)",
                                                                          (irc / "bot").string(), port, admin_hash));
  fs::permissions(irc / "bot" / "iroffer.conf", fs::perms::all);
  return true;
}

TEST_F(E2ETest, XDCCJobFromAnIrofferBot) {
  std::string ngircd = Which({"/usr/sbin/ngircd", "/usr/bin/ngircd"});
  std::string iroffer = Which({"/usr/bin/iroffer", "/usr/games/iroffer"});
  if (ngircd.empty() || iroffer.empty()) {
    GTEST_SKIP() << "ngircd or iroffer is not installed (scripts/setup.sh installs both)";
  }
  // The bot drops root rights to "nobody", which must reach its files.
  fs::path irc = tmp_ / "irc";
  fs::create_directories(irc / "bot");
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(irc, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(irc / "bot", fs::perms::all);
  const std::string pack = demo::GenerateContent("pack.bin", 2 * 1024 * 1024 + 5);
  loomcrest::testing::WriteFile(irc / "pack.bin", pack);
  fs::permissions(irc / "pack.bin", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  int port = FreePort();
  ASSERT_TRUE(WriteIrcConfigs(irc, port));
  Process ircd({ngircd, "-n", "-f", (irc / "ngircd.conf").string()}, tmp_ / "ngircd.log");
  std::vector<std::string> bot_args = {iroffer, "-s", "-n"};
  if (geteuid() == 0) {
    bot_args.insert(bot_args.end(), {"-u", "nobody"});
  }
  bot_args.push_back((irc / "bot" / "iroffer.conf").string());
  Process bot(bot_args, tmp_ / "iroffer.log", /*stdin_pipe=*/true);
  ASSERT_TRUE(bot.WriteStdin("ADD " + (irc / "pack.bin").string() + "\n"));

  // On its own iroffer joins its channels some 20 s after the welcome;
  // server_connected_raw sends the JOIN with it. The bot is ready once it is in
  // the channel and has the pack.
  bool ready = false;
  for (int i = 0; i < 900 && !ready; ++i) {
    ready = loomcrest::testing::ReadFile(irc / "bot" / "bot.log").find("Joined #PACKS") != std::string::npos &&
            bot.Log().find("ADD PACK") != std::string::npos;
    if (!ready) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(ready) << "iroffer did not join or add the pack:\n" << bot.Log();

  StartService(/*auto_approve=*/true);
  json job = {{"job_id", "job-xdcc"},
              {"payload",
               {{"download",
                 {{"instruction",
                   {{"mode", "xdcc"},
                    {"provider", "e2e-irc"},
                    {"dedupe_key", "pack-1"},
                    {"irc",
                     {{"host", "127.0.0.1"},
                      {"port", port},
                      {"channel", "#packs"},
                      {"bot", "PackBot"},
                      {"package", 1},
                      {"filename", "pack.bin"}}},
                    {"output", {{"dir", "XDCC"}, {"filename_video", "pack.bin"}}}}}}}}}};
  ASSERT_EQ(service_->AddJob(job).status, 201);
  auto program = StartProgram();
  ASSERT_TRUE(WaitFor([&] { return !Report("job-xdcc").is_null(); })) << Diagnose(*program) << bot.Log();
  OJson r = Report("job-xdcc");
  EXPECT_EQ(r["status"], "SUCCESS") << r.dump();
  EXPECT_EQ(r["data"]["bytes"], static_cast<int64_t>(pack.size()));
  EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / "XDCC" / "pack.bin"), demo::Sha256Hex(pack));
}

}  // namespace
}  // namespace loomcrest::e2e
