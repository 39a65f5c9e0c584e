// The service API and HTTP downloads through real proxies on loopback: dante
// (SOCKS5) and tinyproxy (HTTP CONNECT), with and without a user; the codes of
// a proxy that is down, refuses or rejects the password; and which proxy
// variable libcurl takes for which URL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "internal/core/curl_proxy.h"
#include "internal/core/log.h"
#include "internal/core/proxy.h"
#include "internal/download/http/download.h"
#include "tests/download/http/http_servers.h"
#include "tests/support/fake_service.h"
#include "tests/support/proxy_peers.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::FakeService;
using loomcrest::testing::NginxServer;
using loomcrest::testing::ProxyPeer;
using loomcrest::testing::ProxyPeerOptions;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::ScopedEnv;
using loomcrest::testing::TempDir;
using loomcrest::testing::WriteFile;
using Kind = ProxyPeerOptions::Kind;

constexpr int64_t kMiB = 1024 * 1024;
constexpr const char* kPassword = "Pw-7f3e9a";

class CaptureSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

core::ProxyPolicyPtr Policy(const std::string& url, bool only = false) {
  auto p = std::make_shared<core::ProxyPolicy>();
  auto parsed = core::ParseProxyURL(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  if (parsed) {
    p->Setting = *parsed;
  }
  p->Only = only;
  p->Env = [](const char*) { return std::optional<std::string>(); };
  return p;
}

HTTPClientPtr ClientVia(const core::ProxyPolicyPtr& proxy, int connections = 4) {
  HTTPClientOptions o;
  o.Connections = connections;
  o.Proxy = proxy;
  return std::make_shared<HTTPClient>(o);
}

struct PeerCase {
  const char* name;
  Kind kind;
  bool with_user;
};

class ProxyPeersTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  ProxyPeerOptions Options(bool refuse = false) const {
    ProxyPeerOptions o;
    o.kind = GetParam().kind;
    if (GetParam().with_user) {
      o.user = "fetcher";
      o.password = kPassword;
    }
    o.refuse = refuse;
    return o;
  }
  TempDir tmp_;
};

// A split download (several connections, each through the proxy) and the
// service API, all through the proxy; "proxy only" holds, so nothing went direct.
TEST_P(ProxyPeersTest, SplitDownloadAndServiceGoThroughTheProxy) {
  ProxyPeer peer(Options());
  if (!peer.error().empty()) {
    GTEST_SKIP() << peer.error();
  }
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string body = RandomBytes(static_cast<size_t>(20 * kMiB), 7);
  WriteFile(nginx.Root() / "big.bin", body);
  const auto proxy = Policy(peer.URL(), /*only=*/true);

  const std::string dest = (tmp_ / "big.bin").string();
  auto out = DownloadToFile(core::Background(), ClientVia(proxy), nginx.URL("/big.bin"), dest, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err << "\n" << peer.Log();
  EXPECT_TRUE(ReadFile(dest) == body);
  const int nginx_port = std::stoi(nginx.URL("/").substr(nginx.URL("/").rfind(':') + 1));
  EXPECT_GE(peer.ConnectionsTo(nginx_port), 2) << "every connection of the split goes through the proxy\n"
                                               << peer.Log();

  FakeService svc;
  api::ClientOptions api_options;
  api_options.Proxy = proxy;
  auto api = api::Client::New(svc.BaseURL(), "client-1", "token-1", api_options);
  auto lease = api->LeaseJob(core::Background());
  EXPECT_TRUE(lease.has_value()) << lease.error();
  const int svc_port = std::stoi(svc.BaseURL().substr(svc.BaseURL().rfind(':') + 1));
  EXPECT_GE(peer.ConnectionsTo(svc_port), 1) << peer.Log();
}

// Down, wrong password, refusing: each its own code, for a download and the
// API alike, and the password appears in no error and no log line.
TEST_P(ProxyPeersTest, FailuresHaveTheirOwnCodesAndNeverShowThePassword) {
  ProxyPeer refusing(Options(/*refuse=*/true));
  if (!refusing.error().empty()) {
    GTEST_SKIP() << refusing.error();
  }
  std::unique_ptr<ProxyPeer> authed;
  if (GetParam().with_user) {
    authed = std::make_unique<ProxyPeer>(Options());
    ASSERT_TRUE(authed->error().empty()) << authed->error();
  }
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  WriteFile(nginx.Root() / "f.bin", "data");
  const int down_port = loomcrest::testing::FreeLoopbackPort();
  const std::string scheme = GetParam().kind == Kind::kDante ? "socks5" : "http";

  struct Row {
    std::string what;
    std::string url;
    core::Error want;
  };
  std::vector<Row> rows = {
      {"down", fmt::format("{}://fetcher:{}@127.0.0.1:{}", scheme, kPassword, down_port), core::ErrProxyUnreachable},
      {"refusing", refusing.URL("fetcher", kPassword), core::ErrProxyRefused},
  };
  if (authed) {
    rows.push_back({"wrong password", authed->URL("fetcher", std::string(kPassword) + "x"), core::ErrProxyAuthFailed});
    rows.push_back({"no credentials", authed->URL("", ""), core::ErrProxyAuthFailed});
  }
  auto sink = std::make_shared<CaptureSink>();
  auto saved = core::LogSinks();
  core::SetLogSinks({sink});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto proxy = Policy(r.url);
    auto out = DownloadToFile(core::Background(), ClientVia(proxy, 1), nginx.URL("/f.bin"), (tmp_ / "f.bin").string(),
                              0, nullptr, nullptr);
    ASSERT_TRUE(out.err);
    EXPECT_EQ(core::ProxyKind(out.err), r.want) << out.err;
    EXPECT_TRUE(out.err.Message().starts_with(r.want.Message())) << out.err;
    EXPECT_EQ(out.err.Message().find(kPassword), std::string::npos) << out.err;

    FakeService svc;
    api::ClientOptions api_options;
    api_options.Proxy = proxy;
    auto lease = api::Client::New(svc.BaseURL(), "client-1", "token-1", api_options)->LeaseJob(core::Background());
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(core::ProxyKind(lease.error()), r.want) << lease.error();
    EXPECT_EQ(lease.error().Message().find(kPassword), std::string::npos) << lease.error();
    EXPECT_TRUE(svc.RequestsTo("/api/client/v1/jobs/lease").empty()) << "nothing went direct";
  }
  core::SetLogSinks(saved);
  EXPECT_EQ(sink->Text().find(kPassword), std::string::npos) << sink->Text();
}

INSTANTIATE_TEST_SUITE_P(Proxies, ProxyPeersTest,
                         ::testing::Values(PeerCase{"dante", Kind::kDante, false},
                                           PeerCase{"dante_user", Kind::kDante, true},
                                           PeerCase{"tinyproxy", Kind::kTinyproxy, false},
                                           PeerCase{"tinyproxy_user", Kind::kTinyproxy, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener that closes every connection at once and counts them, so a
// client fails fast whichever way it went.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        count_.fetch_add(1);  // before the close that the client sees
        ::close(c);
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    thread_.join();
    ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;
  [[nodiscard]] int Port() const { return port_; }
  // Connections since the last call.
  int Take() { return count_.exchange(0); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::thread thread_;
};

// The environment table of the README, checked against libcurl itself: for
// each row, libcurl (reading the variables) and the route taken for IRC and
// DCC agree on whether the proxy is used.
TEST(ProxyEnvironmentTest, LibcurlAndTheIRCRouteAgree) {
  CountingListener proxy;
  CountingListener target;
  const std::string p = fmt::format("http://127.0.0.1:{}", proxy.Port());
  struct Row {
    std::map<std::string, std::string> env;
    std::string scheme;  // of the URL libcurl fetches; IRC over TLS counts as "https", the rest as "http"
    bool via_proxy;
  };
  const Row rows[] = {
      {{}, "http", false},
      {{{"http_proxy", p}}, "http", true},
      {{{"HTTP_PROXY", p}}, "http", false},
      {{{"HTTPS_PROXY", p}}, "https", true},
      {{{"HTTPS_PROXY", p}}, "http", false},
      {{{"ALL_PROXY", p}}, "http", true},
      {{{"all_proxy", p}}, "https", true},
      {{{"ALL_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, "http", false},
      {{{"ALL_PROXY", p}, {"no_proxy", "127.0.0.0/8"}}, "https", false},
      {{{"ALL_PROXY", p}, {"NO_PROXY", "*"}}, "http", false},
      {{{"ALL_PROXY", p}, {"NO_PROXY", "example.org"}}, "https", true},
  };
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const Row& r : rows) {
    ScopedEnv env;
    std::string shown;
    for (const char* v : vars) {
      env.Unset(v);
    }
    for (const auto& [k, v] : r.env) {
      env.Set(k, v);
      shown += k + " ";
    }
    SCOPED_TRACE(shown + r.scheme);
    CURL* e = curl_easy_init();
    const std::string url = fmt::format("{}://127.0.0.1:{}/", r.scheme, target.Port());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_perform(e);  // fails either way: both listeners hang up at once
    curl_easy_cleanup(e);
    EXPECT_EQ(proxy.Take() > 0, r.via_proxy) << "libcurl";
    EXPECT_EQ(target.Take() > 0, !r.via_proxy) << "libcurl";

    core::ProxyPolicy policy;  // no setting: the environment decides
    auto route = core::ProxyRoute(policy, r.scheme, "127.0.0.1");
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(!route->empty(), r.via_proxy) << "IRC/DCC route";
  }
}

}  // namespace
}  // namespace loomcrest::download
