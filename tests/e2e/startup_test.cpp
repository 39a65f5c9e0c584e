// Start-up of both programs against every kind of service: the window
// (offscreen) or the status page is up within 2 s, and SIGTERM ends the
// program within 1 s, whether the service answers, refuses connections, takes
// them and never answers, or refuses the client (which ends the start). The
// programs say they are up with "READY=1" on NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/process.h"

namespace loomcrest::e2e {
namespace {

constexpr auto kUpWithin = 2s;
constexpr auto kEndWithin = 1s;

enum class Program { kDesktop, kHeadless };
enum class Peer {
  kAnswering,        // the demo service, the client paired with it
  kRefusing,         // nothing listens on the port
  kSilent,           // connections are taken, nothing is ever answered
  kSilentEarlyStop,  // the same, SIGTERM while the start waits on it
  kRevoking,         // the demo service, which does not know the client
};

// A socket with a backlog and no one to accept: the kernel completes the
// connections, nobody reads or answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The receiving end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << "errno " << errno;
  }
  ~NotifySocket() { close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

  // The first datagram within timeout, or empty.
  std::string Receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
      return "";
    }
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class StartupTest : public ServiceFixture, public ::testing::WithParamInterface<std::tuple<Program, Peer>> {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    env_.Set("QT_QPA_PLATFORM", "offscreen");
    env_.Set("ASAN_OPTIONS", "detect_leaks=0");
    for (const char* v : {"LOOMCREST_WEBUI", "LOOMCREST_WEBUI_ADDR", "LOOMCREST_WEBUI_PASSWORD", "CLIENT_ID",
                          "CLIENT_TOKEN", "SERVER_BASE_URL"}) {
      env_.Unset(v);
    }
    notify_ = std::make_unique<NotifySocket>(tmp_ / "notify");
    env_.Set("NOTIFY_SOCKET", notify_->path());
  }

  // A client the demo service knows: paired through its own pairing calls.
  std::pair<std::string, std::string> PairedClient() {
    auto started = service_->planner().RegisterStart(
        {{"client_name", "e2e"}, {"platform", "linux"}, {"arch", "amd64"}, {"version", "0.1.0"}});
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(service_->planner().DecidePairing(std::string(started.body["pairing_code"]), true).status, 200);
    auto polled = service_->planner().RegisterPoll({{"pairing_id", started.body["pairing_id"]}});
    EXPECT_EQ(polled.body["status"], "APPROVED");
    return {polled.body["client_id"], polled.body["client_token"]};
  }

  std::unique_ptr<NotifySocket> notify_;
};

TEST_P(StartupTest, UpWithinTwoSecondsAndEndsWithinOneOnSigterm) {
  const auto [program, peer] = GetParam();
  std::string path = program == Program::kDesktop ? LOOMCREST_GUI_PATH : LOOMCREST_HEADLESS_PATH;
  if (path.empty()) {
    GTEST_SKIP() << "the desktop program is not built";
  }

  std::unique_ptr<SilentPeer> silent;
  std::string base_url;
  std::pair<std::string, std::string> creds = {"unknown-client", "unknown-token"};
  switch (peer) {
    case Peer::kAnswering:
      StartService(/*auto_approve=*/false);
      creds = PairedClient();
      base_url = service_->BaseURL();
      break;
    case Peer::kRevoking:
      StartService(/*auto_approve=*/false);
      base_url = service_->BaseURL();
      break;
    case Peer::kRefusing:
      base_url = fmt::format("http://127.0.0.1:{}", FreePort());
      break;
    case Peer::kSilent:
    case Peer::kSilentEarlyStop:
      silent = std::make_unique<SilentPeer>();
      base_url = fmt::format("http://127.0.0.1:{}", silent->port());
      break;
  }

  const int page_port = FreePort();
  std::vector<std::string> argv = {path,  "-server",    base_url,    "-dir",   downloads_.string(), "-name",
                                   "e2e", "-client-id", creds.first, "-token", creds.second};
  if (program == Program::kHeadless) {
    argv.insert(argv.end(), {"-webui-addr", fmt::format("127.0.0.1:{}", page_port), "-no-browser"});
  }
  const auto begin = std::chrono::steady_clock::now();
  Process p(argv, tmp_ / "client.log");
  ASSERT_TRUE(p.started());

  if (peer == Peer::kRevoking) {
    auto status = p.WaitExit(kLong);
    ASSERT_TRUE(status.has_value()) << Diagnose(p);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kUpWithin) << Diagnose(p);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << Diagnose(p);
    EXPECT_NE(p.Log().find("client revoked or deleted by server\n"), std::string::npos) << Diagnose(p);
    EXPECT_TRUE(json::parse(loomcrest::testing::ReadFile(ClientJson())).contains("revoked_at"));
    return;
  }

  if (peer == Peer::kSilentEarlyStop) {
    // Within the start-up request's wait on the service.
    std::this_thread::sleep_for(300ms);
  } else {
    const std::string ready = notify_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(kLong));
    EXPECT_EQ(ready, "READY=1") << Diagnose(p);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kUpWithin) << Diagnose(p);
    if (program == Program::kHeadless) {
      auto page = httplib::Client("127.0.0.1", page_port).Get("/");
      ASSERT_TRUE(page) << Diagnose(p);
      EXPECT_EQ(page->status, 200);
    }
  }

  const auto term = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto status = p.WaitExit(kLong);
  ASSERT_TRUE(status.has_value()) << Diagnose(p);
  EXPECT_LT(std::chrono::steady_clock::now() - term, kEndWithin) << Diagnose(p);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << Diagnose(p);
  EXPECT_NE(p.Log().find("signal 15 received"), std::string::npos) << Diagnose(p);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Program, Peer>>& info) {
  static const char* const kPeers[] = {"Answering", "Refusing", "Silent", "SilentStoppedEarly", "Revoking"};
  return std::string(std::get<0>(info.param) == Program::kDesktop ? "Desktop" : "Headless") +
         kPeers[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Peers, StartupTest,
                         ::testing::Combine(::testing::Values(Program::kDesktop, Program::kHeadless),
                                            ::testing::Values(Peer::kAnswering, Peer::kRefusing, Peer::kSilent,
                                                              Peer::kSilentEarlyStop, Peer::kRevoking)),
                         CaseName);

}  // namespace
}  // namespace loomcrest::e2e
