// End to end: the loomcrest program without a desktop against the demo
// planning service, in its two modes, and its status page in a real browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include <httplib.h>

#include "internal/core/json.h"
#include "internal/core/version.h"
#include "internal/instance/instance.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/process.h"

namespace loomcrest::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// fmt fills the braces with page_port_. Act sends the result as the Origin header, and the browser
// test opens it with a slash added.
constexpr char kPageOrigin[] = "http://127.0.0.1:{}";

// Runs the program as a child process against the fixture's service. StartWithPage fills
// page_port_ and token_, which Page and Act read, so it has to come before either of them; Start
// alone leaves the port 0 and the token empty.
class HeadlessTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    program_ = LOOMCREST_HEADLESS_PATH;
    // In a build with AddressSanitizer a leak found at exit changes the exit status, and
    // ExpectCleanExit wants 0.
    env_.Set("ASAN_OPTIONS", "detect_leaks=0");
    // Process hands its own environment on to the child, so page settings from the caller's shell
    // would otherwise reach the program.
    for (const char* v : {"LOOMCREST_WEBUI", "LOOMCREST_WEBUI_ADDR", "LOOMCREST_WEBUI_PASSWORD"}) {
      env_.Unset(v);
    }
  }

  // With an empty out, standard output lands in client.log beside standard error; with a path, the
  // two are kept apart and a test can compare the output exactly. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value.
  std::unique_ptr<Process> Start(std::vector<std::string> extra, const fs::path& out = {}) {
    std::vector<std::string> argv = {program_, "-server", service_->BaseURL(), "-dir", downloads_.string(),
                                     "-name",  "e2e"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Process>(argv, tmp_ / "client.log", false, out);
    EXPECT_TRUE(p->started());
    return p;
  }

  // Starts the program with its page on a free loopback port and returns the page token.
  std::unique_ptr<Process> StartWithPage() {
    page_port_ = FreePort();
    auto p = Start({"-webui-addr", fmt::format("127.0.0.1:{}", page_port_), "-no-browser"});
    EXPECT_TRUE(WaitFor([&] {
      auto r = Page().Get("/");
      std::smatch m;
      if (r && r->status == 200 &&
          std::regex_search(r->body, m, std::regex(R"(loomcrest-token" content="([0-9a-f]+))"))) {
        // The match points into r->body, so the token is copied out while the response is still
        // alive.
        token_ = m[1];
        return true;
      }
      return false;
    })) << Diagnose(*p);
    return p;
  }

  // Each call makes a new client, so no connection is carried over from one request to the next.
  [[nodiscard]] httplib::Client Page() const { return httplib::Client("127.0.0.1", page_port_); }

  json Act(const std::string& path) {
    const std::string origin = fmt::format(kPageOrigin, page_port_);
    httplib::Headers h = {{"Origin", origin}, {"X-Loomcrest-Token", token_}};
    auto r = Page().Post(path.c_str(), h, "{}", "application/json");
    // No response gives a null value, and a body that is not JSON gives a discarded one instead of
    // an exception.
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // Sends sig and expects exit status 0 within a second.
  void ExpectCleanExit(Process& p, int sig) {
    auto begin = std::chrono::steady_clock::now();
    p.Signal(sig);
    // The wait is longer than the allowed second so that a slow exit and a hang fail differently:
    // an end after 3 s passes the ASSERT and fails the time check, while no end within 10 s stops
    // at the ASSERT.
    auto status = p.WaitExit(10s);
    ASSERT_TRUE(status.has_value()) << Diagnose(p);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << Diagnose(p);
    // A child that the signal itself kills has WIFEXITED false, so the program must catch the
    // signal and exit by its own means.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnose(p);
  }

  std::string program_;
  int page_port_ = 0;
  std::string token_;
};

TEST_F(HeadlessTest, PrintCodeOnlyPairsDownloadsAndEndsOnSigterm) {
  StartService(/*auto_approve=*/false);
  // The size is 2097157 bytes, five more than 2 MiB, so a transfer that kept only whole blocks
  // would fail the hash check below.
  AddFile("movie.bin", 2 * 1024 * 1024 + 5);
  AddHTTPJob("job-cli", "movie.bin", "Films");
  const fs::path out = tmp_ / "stdout";
  auto program = Start({"-headless", "-print-code-only"}, out);

  std::string code = WaitForPendingCode();
  ASSERT_FALSE(code.empty()) << Diagnose(*program);
  // The service can know the code before the program has finished printing it; the newline marks
  // the complete line that the next check compares.
  ASSERT_TRUE(WaitFor([&] { return loomcrest::testing::ReadFile(out).ends_with("\n"); })) << Diagnose(*program);
  EXPECT_EQ(loomcrest::testing::ReadFile(out), code + "\n");
  ASSERT_TRUE(ApproveOnPage(code));

  ASSERT_TRUE(WaitFor([&] { return !Report("job-cli").is_null(); })) << Diagnose(*program);
  EXPECT_EQ(Report("job-cli")["status"], "SUCCESS");
  EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / "Films" / "movie.bin"), Sha("movie.bin"));
  // The service asked for the file's hash, the program checked and reported it.
  EXPECT_EQ(Report("job-cli")["data"]["sha256"], Sha("movie.bin"));
  EXPECT_EQ(Job("job-cli")["checksum"], "match");
  // Read again after the download, so that output from pairing or from the transfer would show up
  // here.
  EXPECT_EQ(loomcrest::testing::ReadFile(out), code + "\n") << "one line with the code, nothing else";
  // Standard output has its own file in this test, so this searches standard error alone.
  EXPECT_THAT(program->Log(), Not(HasSubstr("status page on")));
  ExpectCleanExit(*program, SIGTERM);
}

TEST_F(HeadlessTest, TerminalModeShowsCodeAndPage) {
  StartService(/*auto_approve=*/false);
  const fs::path out = tmp_ / "stdout";
  auto program = Start({"-headless"}, out);
  std::string code = WaitForPendingCode();
  ASSERT_FALSE(code.empty()) << Diagnose(*program);
  ASSERT_TRUE(ApproveOnPage(code));
  ASSERT_TRUE(WaitFor([&] { return loomcrest::testing::ReadFile(out).find("Gekoppelt.") != std::string::npos; }))
      << loomcrest::testing::ReadFile(out) << Diagnose(*program);
  // The code appears twice through {0}, as the first line and inside the link. Comparing the whole
  // file also rejects any additional output.
  EXPECT_EQ(loomcrest::testing::ReadFile(out),
            fmt::format("Pairing-Code: {0}\nPairing-Seite: {1}/clients/new?pairing_code={0}\n"
                        "Den Code dort bestätigen; danach startet der Worker.\nGekoppelt.\n",
                        code, service_->BaseURL()));
  ExpectCleanExit(*program, SIGINT);
}

TEST_F(HeadlessTest, PageModePauseAndStartResumeFromThePartialFile) {
  StartService(/*auto_approve=*/true);
  constexpr int64_t kSize = 3 * 1024 * 1024;
  AddFile("resume.bin", kSize, /*rate_kib=*/256);
  AddHTTPJob("job-pause", "resume.bin", "", kSize);
  auto program = StartWithPage();
  // 256 KiB is a twelfth of the 3 MiB file, so the pause comes when there is something to keep
  // and, with the limited rate, still much to fetch.
  ASSERT_TRUE(WaitFor([&] { return BytesReported("job-pause") >= 256 * 1024; })) << Diagnose(*program);

  json paused = Act("/api/stop");
  EXPECT_EQ(paused["result"], "ok") << paused.dump();
  // The answer to the stop request does not show that the transfer has ended. The log line does,
  // and only then is the partial file measured.
  ASSERT_TRUE(WaitFor([&] { return program->Log().find("download failed: \"resume.bin\"") != std::string::npos; }))
      << Diagnose(*program);
  ASSERT_TRUE(fs::exists(downloads_ / "resume.bin.part"));
  int64_t kept = static_cast<int64_t>(fs::file_size(downloads_ / "resume.bin.part"));
  // Both bounds matter to the range check at the end: with 0 kept bytes a download from the
  // beginning would pass it, and with kSize there would be nothing left to resume.
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, kSize);

  // The status JSON shows the pause and never the client token.
  auto status = Page().Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["running"], false);
  std::string token = json::parse(loomcrest::testing::ReadFile(ClientJson()))["client_token"];
  // An empty string is a substring of every body, so an empty token would make the checks below
  // fail for the wrong reason.
  ASSERT_FALSE(token.empty());
  for (const char* path : {"/", "/api/status", "/app.js"}) {
    auto r = Page().Get(path);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->body, Not(HasSubstr(token))) << path;
  }

  // The service offers the job again (the paused attempt's report is not this
  // test's subject); Start picks it up from the partial file.
  ASSERT_FALSE(service_->files().SetRate("resume.bin", 0));
  ASSERT_EQ(service_->planner().RequeueJob("job-pause").status, 200);
  // Taken before the restart, this marks where the old requests end. If the last one has number
  // 41, RangeStart is given 42, which keeps the first attempt's request out of the result.
  uint64_t before = service_->Requests(0).back()["seq"];
  json started = Act("/api/start");
  EXPECT_EQ(started["result"], "ok") << started.dump();
  ASSERT_TRUE(WaitFor([&] { return !ReportWith("job-pause", "SUCCESS", "").is_null(); })) << Diagnose(*program);
  EXPECT_EQ(loomcrest::testing::Sha256File(downloads_ / "resume.bin"), Sha("resume.bin"));
  // A download from scratch would start at byte 0, which is below kept. The matching hash above
  // shows that the old and the new part fit together.
  EXPECT_GE(RangeStart("resume.bin", before + 1), kept);
  ExpectCleanExit(*program, SIGINT);
}

TEST_F(HeadlessTest, SecondStartIsRefusedWhileOneRuns) {
  StartService(/*auto_approve=*/true);
  auto first = Start({"-headless"});
  // A client in the service's snapshot shows that the first program has got as far as the service,
  // so the second start meets a running worker and not one still starting up.
  ASSERT_TRUE(WaitFor([&] { return !service_->planner().Snapshot()["clients"].empty(); })) << Diagnose(*first);
  // The second program has its own log, so the refusal searched for below can only come from it.
  Process second({program_, "-headless", "-server", service_->BaseURL()}, tmp_ / "second.log");
  auto status = second.WaitExit(kLong);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_THAT(second.Log(), HasSubstr("loomcrest läuft bereits"));
  EXPECT_TRUE(first->Running());
}

// "--version" answers before the lock and the configuration: it works while
// another worker holds the lock and without a server.
TEST_F(HeadlessTest, VersionIsOneLineWhileAnotherWorkerRuns) {
  // The test process holds the lock itself, under another program's name, for all the runs in the
  // loop.
  auto lock = instance::Acquire("loomcrest-gui");
  ASSERT_TRUE(lock.has_value()) << lock.error();
  const struct {
    std::string path, name;
  } programs[] = {{program_, "loomcrest"}, {LOOMCREST_DEMO_SERVICE_PATH, "loomcrest-demo-service"}};
  for (const auto& prog : programs) {
    for (const char* flag : {"--version", "-version"}) {
      SCOPED_TRACE(prog.name + " " + flag);
      // Two programs with two flags make four runs, and Process appends to its files. A name for
      // each run, such as "loomcrest--version.out", keeps the exact comparison from seeing an
      // earlier run's line.
      const fs::path out = tmp_ / (prog.name + flag + ".out");
      Process p({prog.path, flag}, tmp_ / (prog.name + flag + ".log"), false, out);
      auto status = p.WaitExit(kLong);
      ASSERT_TRUE(status.has_value());
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p.Log();
      EXPECT_EQ(loomcrest::testing::ReadFile(out), prog.name + " " + core::kVersion + "\n");
    }
  }
  (void)instance::Release(&*lock);
}

// openssl's test server with a certificate made for this test, which the
// program has no reason to trust.
class UntrustedTLSServer {
 public:
  // The order is fixed: s_server reads the key and the certificate when it starts, so the first
  // openssl run must have ended before the second begins.
  explicit UntrustedTLSServer(const fs::path& dir) {
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    // The certificate is signed with its own key, which is what the expected "self-signed
    // certificate" error rests on. With -nodes the key is stored unencrypted, so the server asks
    // for no passphrase.
    Process req({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                 "-subj", "/CN=127.0.0.1", "-days", "1"},
                dir / "openssl-req.log");
    auto made = req.WaitExit(kLong);
    EXPECT_TRUE(made && WIFEXITED(*made) && WEXITSTATUS(*made) == 0) << req.Log();
    port_ = FreePort();
    // Standard input is a pipe held open by the Process object instead of /dev/null, so the server
    // meets no end of input while this object lives.
    server_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
                                 fmt::format("127.0.0.1:{}", port_), "-cert", cert, "-key", key},
        dir / "openssl-server.log", /*stdin_pipe=*/true);
    // Up once it takes connections.
    for (int i = 0; i < 1000 && !Accepts(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  [[nodiscard]] std::string URL() const { return fmt::format("https://127.0.0.1:{}", port_); }

 private:
  // A bare TCP connect, closed at once without a TLS handshake, is enough to show that the port is
  // being listened on. SOCK_CLOEXEC keeps the socket out of child processes.
  [[nodiscard]] bool Accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  int port_ = 0;
  // Owns the server process; destroying it closes the pipe and kills the server if it still runs.
  std::unique_ptr<Process> server_;
};

// A pairing that cannot reach the service is said on standard error; -headless
// tries again and says when, -print-code-only ends with status 1.
TEST_F(HeadlessTest, PairingFailuresAreLoggedRetriedOrEndTheProgram) {
  if (access("/usr/bin/openssl", X_OK) != 0) {
    GTEST_SKIP() << "openssl is not installed";
  }
  UntrustedTLSServer tls(tmp_.path());
  struct Case {
    const char* name;
    const char* port_name;  // names the log file
    std::string url;
    std::string want_error;
  };
  // FreePort has closed its socket again, so nothing listens on this port and a connection to it
  // is refused.
  const int refusing = FreePort();
  const Case cases[] = {
      {"untrusted certificate", "tls", tls.URL(),
       fmt::format("POST /api/client/v1/register/start: SSL certificate problem: self-signed certificate")},
      {"refused connection", "refusing", fmt::format("http://127.0.0.1:{}", refusing),
       fmt::format("POST /api/client/v1/register/start: Failed to connect to 127.0.0.1 port {}", refusing)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in both modes, four runs in all. They share the file "stdout", which is
    // opened for appending, so a line printed by one run would also fail the runs after it.
    for (bool code_only : {false, true}) {
      SCOPED_TRACE(code_only ? "-print-code-only" : "-headless");
      const fs::path out = tmp_ / "stdout";
      std::vector<std::string> argv = {program_, "-server", c.url, "-dir", downloads_.string(), "-headless"};
      if (code_only) {
        argv.emplace_back("-print-code-only");
      }
      // The logs are separate, for example "tls-retry.log" and "refusing-code.log", because the
      // searches below must not find a message from another run.
      Process p(argv, tmp_ / fmt::format("{}-{}.log", c.port_name, code_only ? "code" : "retry"), false, out);
      ASSERT_TRUE(p.started());
      const std::string line = "pairing failed: " + c.want_error;
      if (code_only) {
        auto status = p.WaitExit(kLong);
        ASSERT_TRUE(status.has_value()) << Diagnose(p);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Diagnose(p);
        EXPECT_THAT(p.Log(), HasSubstr(line)) << Diagnose(p);
      } else {
        const auto until = std::chrono::steady_clock::now() + kLong;
        // The searched text ends in a newline, so the loop waits for the complete message. After
        // kLong it gives up, and the checks below report what the log holds.
        while (p.Log().find("; new attempt in 5s\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(20ms);
        }
        EXPECT_THAT(p.Log(), HasSubstr(line)) << Diagnose(p);
        EXPECT_TRUE(p.Running());
        // The program is now waiting out its 5 s pause, while ExpectCleanExit allows one second,
        // so the signal has to interrupt that pause.
        ExpectCleanExit(p, SIGTERM);
      }
      EXPECT_EQ(loomcrest::testing::ReadFile(out), "") << "no code without a service";
    }
  }
}

// A real Prometheus on loopback scrapes the program's /metrics every second
// while a download runs; the counters come back through its query API.
class PrometheusTest : public HeadlessTest {
 protected:
  static constexpr char kPrometheus[] = "/usr/bin/prometheus";

  // Starts Prometheus scraping 127.0.0.1:target_port and waits until it is ready.
  std::unique_ptr<Process> StartPrometheus(int target_port) {
    prom_port_ = FreePort();
    const fs::path dir = tmp_ / "prometheus";
    fs::create_directories(dir / "data");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Prometheus reads it. Prometheus rejects a scrape timeout longer than the
    // interval, hence 900 ms against 1 s.
    std::ofstream(dir / "prometheus.yml") << fmt::format(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
        "scrape_configs:\n  - job_name: loomcrest\n    static_configs:\n      - targets: ['127.0.0.1:{}']\n",
        target_port);
    auto p = std::make_unique<Process>(
        std::vector<std::string>{kPrometheus, "--config.file=" + (dir / "prometheus.yml").string(),
                                 "--storage.tsdb.path=" + (dir / "data").string(),
                                 fmt::format("--web.listen-address=127.0.0.1:{}", prom_port_)},
        dir / "prometheus.log");
    EXPECT_TRUE(WaitFor([&] {
      auto r = httplib::Client("127.0.0.1", prom_port_).Get("/-/ready");
      return r && r->status == 200;
    })) << p->Log();
    return p;
  }

  // The value of an instant query's first series, or nullopt when there is none yet.
  std::optional<double> Query(const std::string& promql) {
    httplib::Client prom("127.0.0.1", prom_port_);
    auto r = prom.Get("/api/v1/query", httplib::Params{{"query", promql}}, httplib::Headers{});
    if (!r || r->status != 200) {
      return std::nullopt;
    }
    json body = json::parse(r->body, nullptr, false);
    // On an object that is not const, operator[] adds a missing key as null, so an error answer
    // without data ends in the is_array check and not in an exception.
    const json& result = body["data"]["result"];
    if (!result.is_array() || result.empty()) {
      return std::nullopt;
    }
    // A sample is a pair of timestamp and value, with the value written as text: for [1700000000,
    // "1"] element 1 is "1" and the result is 1.0.
    return std::stod(result[0]["value"][1].get<std::string>());
  }

  int prom_port_ = 0;
};

TEST_F(PrometheusTest, ScrapesCountersDuringADownload) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh test installs it)";
  }
  StartService(/*auto_approve=*/true);
  constexpr int64_t kSize = 3 * 1024 * 1024;
  // The limited rate stretches the download over several scrapes; the check for a running download
  // needs at least one scrape in the middle of it.
  AddFile("watched.bin", kSize, /*rate_kib=*/768);
  auto program = StartWithPage();
  auto prometheus = StartPrometheus(page_port_);
  // An empty optional is unequal to 1.0, so this keeps polling until a scrape has brought the
  // value. The job is added only afterwards, when Prometheus is known to be watching.
  ASSERT_TRUE(WaitFor([&] { return Query("loomcrest_paired") == 1.0; })) << prometheus->Log() << Diagnose(*program);

  AddHTTPJob("job-watched", "watched.bin", "", kSize);
  // During the download: some bytes counted, the download running.
  ASSERT_TRUE(WaitFor([&] {
    auto bytes = Query(R"(loomcrest_received_bytes_total{protocol="http"})");
    return bytes && *bytes > 0 && *bytes < kSize && Query("loomcrest_downloads_running") == 1.0;
  })) << Diagnose(*program);
  ASSERT_TRUE(WaitFor([&] { return !ReportWith("job-watched", "SUCCESS", "").is_null(); })) << Diagnose(*program);
  // After it: every byte, one successful outcome, nothing running.
  EXPECT_TRUE(WaitFor([&] {
    // Prometheus trails the program by up to a scrape interval, so the final values are polled for
    // too. The comparison with == is exact, as a double holds a whole number of this size without
    // rounding.
    return Query(R"(loomcrest_received_bytes_total{protocol="http"})") == static_cast<double>(kSize) &&
           Query(R"(loomcrest_downloads_ended_total{status="SUCCESS"})") == 1.0 &&
           Query("loomcrest_downloads_running") == 0.0 && Query("loomcrest_leases_total") >= 1.0;
  })) << Diagnose(*program);
  // A missing series counts as 0 and fails, as would a small number such as seconds since the
  // program's start.
  EXPECT_GT(Query("loomcrest_last_service_success_timestamp_seconds").value_or(0), 1.7e9);
  ExpectCleanExit(*program, SIGTERM);
}

// Debian's chromium, headless, loads the page of the running program: three
// downloads at once (one without an expected size), a row each, and the
// recent list with a failure and its reason.
TEST_F(HeadlessTest, BrowserShowsTheRunningDownloads) {
  const std::string chromium = "/usr/bin/chromium";
  if (access(chromium.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  }
  StartService(/*auto_approve=*/true, /*max_parallel=*/3);
  constexpr int64_t kSize = 8 * 1024 * 1024;
  // No file of this name is added to the service, so the job fails and supplies the entry for the
  // recent list.
  AddURLJob("job-missing", "{{base_url}}/files/Fehlt.mkv", "Fehlt.mkv");
  AddFile("Sommerfest.mkv", kSize, /*rate_kib=*/192);
  AddFile("Hochzeit.mkv", kSize, /*rate_kib=*/128);
  AddFile("Urlaub.mp4", kSize, /*rate_kib=*/96);
  AddHTTPJob("job-a", "Sommerfest.mkv", "Filme", kSize);
  AddHTTPJob("job-b", "Hochzeit.mkv", "Filme", kSize);
  // No expected size is given here, so the percentage checked for this file further down needs a
  // total learned during the download.
  AddHTTPJob("job-c", "Urlaub.mp4", "Filme");
  auto program = StartWithPage();
  ASSERT_TRUE(WaitFor([&] {
    return !Report("job-missing").is_null() && BytesReported("job-a") > 0 && BytesReported("job-b") > 0 &&
           BytesReported("job-c") > 0;
  })) << Diagnose(*program);

  const std::string url = fmt::format(kPageOrigin, page_port_) + "/";
  // Runs chromium to its end and returns its standard output. The profile lies in the test's own
  // directory and is shared by both calls, which cannot overlap because each waits for the exit. A
  // browser still running after kLong is killed when p is destroyed.
  auto browse = [&](std::vector<std::string> args, const std::string& name) {
    std::vector<std::string> argv = {chromium, "--headless", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + (tmp_ / "chromium").string()};
    if (geteuid() == 0) {
      argv.emplace_back("--no-sandbox");  // chromium refuses to run as root with its sandbox
    }
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    Process p(argv, tmp_ / (name + ".log"), false, tmp_ / (name + ".out"));
    auto status = p.WaitExit(kLong);
    EXPECT_TRUE(status.has_value()) << p.Log();
    return loomcrest::testing::ReadFile(tmp_ / (name + ".out"));
  };
  // The dump is taken after the page's scripts have run; the virtual time budget lets 5000 ms of
  // their timers pass first, so the rows can be filled in.
  std::string dom = browse({"--virtual-time-budget=5000", "--dump-dom"}, "dom");
  std::smatch rows;
  // The lazy group stops at the first closing tag. A dot does not match a line break in this regex
  // grammar, so the whole list has to stand on one line of the dump.
  ASSERT_TRUE(std::regex_search(dom, rows, std::regex(R"(<ul id="downloads"[^>]*>(.*?)</ul>)"))) << dom;
  // Searching only the list keeps a name elsewhere on the page, such as in the recent entries,
  // from passing for a download row.
  const std::string list = rows[1];
  for (const char* name : {"Filme/Sommerfest.mkv", "Filme/Hochzeit.mkv", "Filme/Urlaub.mp4"}) {
    EXPECT_THAT(list, HasSubstr(name)) << list;
  }
  EXPECT_TRUE(std::regex_search(list, std::regex(R"(Filme/Urlaub\.mp4 [0-9]{1,3}%)"))) << "a total from the server";
  // The page counts 1024 * 1024 bytes as one MB: 8388608 bytes give 8.0, where a million bytes to
  // the MB would give 8.4.
  EXPECT_THAT(list, HasSubstr(" von 8.0 MB")) << list;
  EXPECT_THAT(dom, HasSubstr("3 Downloads · ")) << dom;
  // The part [^<]* allows other text before the reason but cannot run past the end of this list
  // item.
  EXPECT_TRUE(std::regex_search(
      dom,
      std::regex(R"(<li class="failed">fehlgeschlagen · Fehlt\.mkv · [^<]*Datei auf dem Server nicht gefunden</li>)")))
      << dom;

  (void)browse({"--window-size=1000,760", "--screenshot=" + (tmp_ / "page.png").string()}, "shot");
  ASSERT_TRUE(fs::exists(tmp_ / "page.png"));
  // A PNG file begins with the byte 0x89 and the letters PNG. The hex escape ends before the P,
  // which is not a hex digit.
  EXPECT_TRUE(loomcrest::testing::ReadFile(tmp_ / "page.png").starts_with("\x89PNG"));
  // When the variable is set and not empty, it names the path to which the screenshot is copied,
  // replacing an earlier one.
  if (const char* keep = std::getenv("LOOMCREST_E2E_SCREENSHOT"); keep != nullptr && *keep != '\0') {
    fs::copy_file(tmp_ / "page.png", keep, fs::copy_options::overwrite_existing);
  }
  ExpectCleanExit(*program, SIGTERM);
}

}  // namespace
}  // namespace loomcrest::e2e
