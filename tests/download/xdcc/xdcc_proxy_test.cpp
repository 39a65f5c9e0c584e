// XDCC through real proxies: ngircd and iroffer in the bed's network
// namespace, dante (SOCKS5) and tinyproxy (HTTP CONNECT) beside them. The IRC
// connection (plain and TLS, verified end to end) and the DCC connection to
// the bot both go through the proxy, and the proxy logs both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "internal/core/proxy.h"
#include "internal/download/http/download.h"
#include "internal/download/xdcc/xdcc.h"
#include "internal/download/xdcc/xdcc_conn.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/xdcc/xdcc_testbed.h"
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
using loomcrest::testing::ScopedEnv;
using loomcrest::testing::Sha256File;
using loomcrest::testing::TempDir;
using loomcrest::testing::WriteFile;
using loomcrest::testing::XDCCTestBed;
using Kind = ProxyPeerOptions::Kind;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) {
    ch = static_cast<char>(rng());
  }
  return s;
}

core::ProxyPolicyPtr Policy(const std::string& url, bool only) {
  auto p = std::make_shared<core::ProxyPolicy>();
  if (!url.empty()) {
    p->Setting = core::ParseProxyURL(url).value();
  }
  p->Only = only;
  p->Env = [](const char*) { return std::optional<std::string>(); };
  return p;
}

constexpr int kPacks = 5;

class XDCCProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = new XDCCTestBed();
    std::vector<std::string> names;
    for (int i = 1; i <= kPacks; ++i) {
      names.push_back(fmt::format("p{}.bin", i));
      WriteFile(bed_->dir() / names.back(), RandomBytes(300000 + i, static_cast<uint32_t>(i)));
    }
    skip_ = bed_->Start(names);
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    env_.Set("SSL_CERT_FILE", (bed_->dir() / "ca.pem").string());
  }

  static XDCCOptions Options(int64_t pack, bool tls, core::ProxyPolicyPtr proxy) {
    XDCCOptions o;
    o.Nick = "viaproxy";
    o.Host = tls ? "localhost" : "127.0.0.1";
    o.Port = tls ? XDCCTestBed::kTLSPort : XDCCTestBed::kPlainPort;
    o.TLS = tls;
    o.Channel = XDCCTestBed::kChannel;
    o.Bot = XDCCTestBed::kBot;
    o.Package = pack;
    o.Filename = fmt::format("p{}.bin", pack);
    o.Proxy = std::move(proxy);
    return o;
  }

  static inline XDCCTestBed* bed_ = nullptr;
  static inline std::string skip_;
  ScopedEnv env_;
  TempDir out_;
};

TEST_F(XDCCProxyTest, IRCAndDCCGoThroughEachProxy) {
  struct Case {
    const char* name;
    Kind kind;
    bool user;
    bool tls;
  };
  const Case cases[] = {
      {"dante plain", Kind::kDante, false, false},
      {"dante user TLS", Kind::kDante, true, true},
      {"tinyproxy TLS", Kind::kTinyproxy, false, true},
      {"tinyproxy user plain", Kind::kTinyproxy, true, false},
  };
  int64_t pack = 0;  // pack 5 is left for ProxyOnlyOpensNoOtherConnection
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++pack;
    ProxyPeerOptions po;
    po.kind = c.kind;
    if (c.user) {
      po.user = "fetcher";
      po.password = "Pw-41c2";
    }
    ProxyPeer peer(po);
    if (!peer.error().empty()) {
      GTEST_SKIP() << peer.error();
    }
    const fs::path dest = out_ / c.name / fmt::format("p{}.bin", pack);
    auto out = DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr,
                                  Options(pack, c.tls, Policy(peer.URL(), /*only=*/true)));
    ASSERT_FALSE(out.err) << out.err << "\n" << peer.Log();
    EXPECT_EQ(Sha256File(dest), Sha256File(bed_->dir() / fmt::format("p{}.bin", pack)));
    EXPECT_EQ(peer.ConnectionsTo(c.tls ? XDCCTestBed::kTLSPort : XDCCTestBed::kPlainPort), 1) << peer.Log();
    EXPECT_EQ(peer.ConnectionsTo(0), 2) << "IRC and DCC\n" << peer.Log();
    EXPECT_EQ(peer.Log().find("Pw-41c2"), std::string::npos);
  }
}

// "Proxy only" without a proxy refuses the IRC connection before any byte
// leaves; a refusing proxy gives its code for IRC as for HTTP.
TEST_F(XDCCProxyTest, ProxyOnlyWithoutAProxyAndARefusingProxy) {
  auto none = DownloadXDCCToFile(core::Background(), (out_ / "n.bin").string(), nullptr, nullptr,
                                 Options(1, false, Policy("", /*only=*/true)));
  EXPECT_TRUE(core::Is(none.err, core::ErrProxyRequired)) << none.err;
  EXPECT_TRUE(none.err.Message().starts_with("proxy_required: ")) << none.err;

  ProxyPeerOptions po;
  po.refuse = true;
  ProxyPeer refusing(po);
  if (!refusing.error().empty()) {
    GTEST_SKIP() << refusing.error();
  }
  auto refused = DownloadXDCCToFile(core::Background(), (out_ / "r.bin").string(), nullptr, nullptr,
                                    Options(1, false, Policy(refusing.URL(), false)));
  EXPECT_EQ(core::ProxyKind(refused.err), core::ErrProxyRefused) << refused.err;
}

// Runs a shell command and returns what it printed.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
      out.append(buf, n);
    }
    ::pclose(f);
  }
  return out;
}

// The packets an nftables counter saw, from "counter packets N bytes".
int64_t Packets(const std::string& listing, const std::string& comment) {
  const size_t at = listing.find("comment \"" + comment + "\"");
  const size_t line = listing.rfind('\n', at);
  const size_t c = listing.find("counter packets ", line);
  if (at == std::string::npos || c == std::string::npos || c > at) {
    return -1;
  }
  return std::stoll(listing.substr(c + 16));
}

// In the bed's namespace, every connection this process opens is counted by
// nftables: with "proxy only", the service, a split HTTP download and an XDCC
// download (IRC and DCC) open connections to the proxy and nowhere else; a job
// that may not use the proxy (a NO_PROXY host) fails with proxy_required and
// opens nothing. The proxies run as nobody, so their own connections are not ours.
TEST_F(XDCCProxyTest, ProxyOnlyOpensNoOtherConnection) {
  ProxyPeer peer(ProxyPeerOptions{});
  if (!peer.error().empty()) {
    GTEST_SKIP() << peer.error();
  }
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string body(20 << 20, 'x');
  WriteFile(nginx.Root() / "big.bin", body);
  FakeService svc;
  const std::string syn = "tcp flags & (syn | ack) == syn meta skuid 0";
  const std::string rules = fmt::format(
      "nft add table inet lcpo && nft add chain inet lcpo out '{{ type filter hook output priority 0; }}' && "
      "nft add rule inet lcpo out '{0} tcp dport {1} counter comment \"proxy\"' && "
      "nft add rule inet lcpo out '{0} tcp dport != {1} counter comment \"other\"'",
      syn, peer.Port());
  ASSERT_EQ(std::system(rules.c_str()), 0) << rules;
  const auto proxy = Policy(peer.URL(), /*only=*/true);

  api::ClientOptions api_options;
  api_options.Proxy = proxy;
  auto lease = api::Client::New(svc.BaseURL(), "client-1", "token-1", api_options)->LeaseJob(core::Background());
  EXPECT_TRUE(lease.has_value()) << lease.error();
  HTTPClientOptions http_options;
  http_options.Connections = 4;
  http_options.Proxy = proxy;
  auto http = std::make_shared<HTTPClient>(http_options);
  const fs::path big = out_ / "big.bin";
  auto got = DownloadToFile(core::Background(), http, nginx.URL("/big.bin"), big.string(), 0, nullptr, nullptr);
  EXPECT_FALSE(got.err) << got.err;
  EXPECT_EQ(fs::file_size(big), body.size());
  const fs::path pack = out_ / "only" / "p5.bin";
  auto xdcc = DownloadXDCCToFile(core::Background(), pack.string(), nullptr, nullptr, Options(5, false, proxy));
  EXPECT_FALSE(xdcc.err) << xdcc.err;

  auto no_proxy = std::make_shared<core::ProxyPolicy>(*proxy);
  no_proxy->Env = [](const char* name) {
    return std::string(name) == "NO_PROXY" ? std::optional<std::string>("127.0.0.1") : std::nullopt;
  };
  HTTPClientOptions direct_options;
  direct_options.Proxy = no_proxy;
  auto refused = DownloadToFile(core::Background(), std::make_shared<HTTPClient>(direct_options), nginx.URL("/big.bin"),
                                (out_ / "direct.bin").string(), 0, nullptr, nullptr);
  EXPECT_EQ(core::ProxyKind(refused.err), core::ErrProxyRequired) << refused.err;

  const std::string listing = Output("nft list table inet lcpo");
  std::system("nft delete table inet lcpo");
  EXPECT_EQ(Packets(listing, "other"), 0) << listing;
  EXPECT_GE(Packets(listing, "proxy"), 5) << "service 1, split at least 2, IRC 1, DCC 1\n" << listing;
}

// A host with a silent IPv6 address (its packets dropped by nftables) and a
// listening IPv4 one: the second attempt starts after 250 ms of the injected
// clock and connects, long before the connect limit of 15 s.
TEST_F(XDCCProxyTest, DualStackSkipsASilentAddressAfter250ms) {
  int port = loomcrest::testing::FreeLoopbackPort();
  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(static_cast<uint16_t>(port));
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(static_cast<uint16_t>(port));
  a6.sin6_addr = in6addr_loopback;
  int one = 1;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0) {
    ::close(v4);
    ::close(v6);
    GTEST_SKIP() << "no IPv6 on loopback here";
  }
  ::listen(v4, 4);
  ::listen(v6, 4);

  const std::string rule = fmt::format(
      "nft add table inet lcds && nft add chain inet lcds out '{{ type filter hook output priority 0; }}' && "
      "nft add rule inet lcds out ip6 daddr ::1 tcp dport {} counter drop",
      port);
  ASSERT_EQ(std::system(rule.c_str()), 0) << "nftables in the bed's namespace";

  auto clock = std::make_shared<core::FakeClock>();
  auto [ctx, cancel] = core::WithTimeout(core::Background(), clock, std::chrono::seconds(15));
  netConn conn(nullptr, clock);
  // A host whose resolver answers the silent IPv6 address first.
  auto dial = std::async(std::launch::async, [&, ctx = ctx] {
    return conn.DialAddresses(ctx, {"::1", "127.0.0.1"}, port);
  });
  ASSERT_TRUE(clock->WaitForWaiters(2)) << "the deadline and the next attempt's timer";
  const auto t0 = clock->Steady();
  clock->Advance(std::chrono::milliseconds(250));
  ASSERT_EQ(dial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(dial.get()) << "connected through the other family";
  EXPECT_EQ(clock->Steady() - t0, std::chrono::milliseconds(250));
  cancel();
  FILE* counter = ::popen("nft list table inet lcds", "r");
  std::string listed(4096, '\0');
  listed.resize(std::fread(listed.data(), 1, listed.size(), counter));
  ::pclose(counter);
  EXPECT_EQ(listed.find("counter packets 0 "), std::string::npos) << "the silent address was tried first\n" << listed;
  std::system("nft delete table inet lcds");
  ::close(v4);
  ::close(v6);
}

}  // namespace
}  // namespace loomcrest::download
