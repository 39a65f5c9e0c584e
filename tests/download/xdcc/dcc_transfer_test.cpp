#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/proxy.h"
#include "internal/download/checksum.h"
#include "internal/download/http/download.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/dcc.h"
#include "tests/download/xdcc/dcc_download.h"
#include "tests/download/xdcc/xdcc_test_peer.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::Listener;
using loomcrest::testing::PeerConn;
using loomcrest::testing::ReadFile;
using loomcrest::testing::TempDir;
using loomcrest::testing::WriteFile;
using namespace std::chrono_literals;

std::string Pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>((i * 31 + seed) % 251);
  }
  return s;
}

// A bot's DCC side: the test plays the sender on a loopback listener while
// dccDownload runs on another thread.
class DCCTransferTest : public ::testing::Test {
 protected:
  dccOffer Offer(int64_t size) {
    dccOffer o;
    o.Filename = "file.mkv";
    o.IP = {127, 0, 0, 1};
    o.Port = sender_.port();
    o.Size = size;
    return o;
  }

  // limit > 0: paced by a budget of that limit on clock_.
  void Start(const dccOffer& offer, int64_t limit = 0) {
    BandwidthBudgetPtr budget = limit > 0 ? std::make_shared<BandwidthBudget>(clock_, limit) : nullptr;
    result_ = std::async(std::launch::async, [this, offer, budget] {
      return dccDownload(ctx_, offer, dest_.string(), progress_, 5s, budget, clock_, source_);
    });
  }

  core::Result<Result> Finish() {
    if (result_.wait_for(10s) != std::future_status::ready) {
      cancel_();
      ADD_FAILURE() << "transfer did not end";
    }
    return result_.get();
  }

  TempDir tmp_;
  fs::path dest_ = tmp_ / "out" / "file.mkv";
  Listener sender_;
  std::shared_ptr<core::Clock> clock_ = core::RealClock();
  core::ContextPtr ctx_;
  std::function<void()> cancel_;
  ProgressPtr progress_ = NewProgress(0);
  xdccPartMeta source_ = [] {
    xdccPartMeta m;
    m.Host = "irc.example.net";
    m.Port = 6697;
    m.TLS = true;
    m.Channel = "#chan";
    m.Bot = "Bot|01";
    m.Pack = 7;
    return m;
  }();
  std::future<core::Result<Result>> result_;

  void SetUp() override {
    ASSERT_TRUE(sender_.ok());
    fs::create_directories(dest_.parent_path());
    std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
  }
  void TearDown() override { cancel_(); }
};

TEST_F(DCCTransferTest, AcknowledgesEveryChunkAndMovesTheFileIntoPlace) {
  // Leftovers of an earlier HTTP attempt: a longer D.part and its sidecar.
  WriteFile(PartPath(dest_.string()), std::string(100000, 'x'));
  WriteFile(MetaPath(dest_.string()), "{\"url\":\"http://x\"}");
  const std::string data = Pattern(70000);
  Start(Offer(70000));
  auto peer = sender_.Accept();
  ASSERT_TRUE(peer);
  // Lock-step: each chunk is acknowledged with the running total before the next is sent.
  size_t sent = 0;
  for (size_t chunk : {32768, 32768, 4464}) {
    ASSERT_TRUE(peer->Send(std::string_view(data).substr(sent, chunk)));
    sent += chunk;
    ASSERT_TRUE(peer->AwaitWord(static_cast<uint32_t>(sent))) << "no acknowledgement of " << sent;
    EXPECT_EQ(progress_->Downloaded.load(), static_cast<int64_t>(sent));
  }
  // The HTTP sidecar was replaced by one describing this offer, so no HTTP
  // resume can append to these bytes.
  auto meta = nlohmann::json::parse(ReadFile(MetaPath(dest_.string())));
  EXPECT_EQ(meta["url"], "ircs://irc.example.net:6697/%23chan/Bot%7C01/7");
  EXPECT_EQ(meta["offered_name"], "file.mkv");
  EXPECT_EQ(meta["offered_size"], 70000);
  peer->Close();
  auto res = Finish();
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(res->FilePath, dest_.string());
  EXPECT_EQ(res->Bytes, 70000);
  EXPECT_EQ(ReadFile(dest_), data);
  EXPECT_FALSE(fs::exists(PartPath(dest_.string())));
  EXPECT_FALSE(fs::exists(MetaPath(dest_.string())));
}

TEST_F(DCCTransferTest, EndOfStreamDecidesCompleteness) {
  struct Case {
    const char* name;
    int64_t offered;
    size_t sent;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"size unknown", 0, 5000, ""},
      {"exact size", 5000, 5000, ""},
      {"cut at half", 10000, 5000, "dcc_incomplete"},
      {"nothing sent", 10000, 0, "dcc_incomplete"},
      {"more than offered", 5000, 5001, "dcc_oversize"},
      {"far more than offered", 1000, 70000, "dcc_oversize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    fs::remove(PartPath(dest_.string()));
    const std::string data = Pattern(c.sent, c.sent);
    Start(Offer(c.offered));
    auto peer = sender_.Accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->Send(data));
    if (c.sent > 0 && c.err != "dcc_oversize") {
      ASSERT_TRUE(peer->AwaitWord(static_cast<uint32_t>(c.sent)));
    }
    peer->Close();
    auto res = Finish();
    if (c.err.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error();
      EXPECT_EQ(res->Bytes, static_cast<int64_t>(c.sent));
      EXPECT_EQ(ReadFile(dest_), data);
      continue;
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Message(), c.err);
    EXPECT_FALSE(fs::exists(dest_));
    // Kept with its sidecar, never renamed; never more than the offer.
    std::string kept = ReadFile(PartPath(dest_.string()));
    EXPECT_LE(static_cast<int64_t>(kept.size()), c.offered);
    EXPECT_EQ(kept, data.substr(0, kept.size()));
    EXPECT_TRUE(SidecarUsable(MetaPath(dest_.string())));
  }
}

TEST_F(DCCTransferTest, CancelWhileNoDataArrivesEndsPromptlyAndKeepsPart) {
  Start(Offer(1 << 20));
  auto peer = sender_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Pattern(1000)));
  ASSERT_TRUE(peer->AwaitWord(1000));
  auto t0 = std::chrono::steady_clock::now();
  cancel_();
  auto res = Finish();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error();
  EXPECT_LT(took, 3s);  // well below the stall limit: only an ignored cancellation fails
  EXPECT_EQ(ReadFile(PartPath(dest_.string())), Pattern(1000));
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(DCCTransferTest, StallLimitCountsFromTheLastByte) {
  auto fake = std::make_shared<core::FakeClock>();
  clock_ = fake;
  Start(Offer(1 << 20));
  auto peer = sender_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(Pattern(1000)));
  ASSERT_TRUE(peer->AwaitWord(1000));
  // Bytes every 100 s keep the transfer alive although 120 s pass in total.
  fake->Advance(100s);
  ASSERT_TRUE(peer->Send(Pattern(1000)));
  ASSERT_TRUE(peer->AwaitWord(2000));
  fake->Advance(100s);
  ASSERT_TRUE(peer->Send(Pattern(1000)));
  ASSERT_TRUE(peer->AwaitWord(3000)) << "the stall limit fired although bytes kept arriving";
  fake->Advance(119s);
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
  fake->Advance(1s);
  auto res = Finish();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Message(), "dcc_stalled");
  EXPECT_EQ(fs::file_size(PartPath(dest_.string())), 3000u);
  EXPECT_FALSE(fs::exists(dest_));
}

TEST_F(DCCTransferTest, BandwidthLimitPacesReads) {
  auto fake = std::make_shared<core::FakeClock>();
  fake->SetAutoAdvance(true);
  clock_ = fake;
  const std::string data = Pattern(4096);
  Start(Offer(4096), 1024);
  auto peer = sender_.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(data));
  // The first slice (a hundredth of a second's worth) passes at once; the
  // rest is paced by the clock.
  auto first = peer->ReadWord();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 10u);
  ASSERT_TRUE(peer->AwaitWord(4096));
  peer->Close();
  auto res = Finish();
  ASSERT_TRUE(res.has_value()) << res.error();
  EXPECT_EQ(ReadFile(dest_), data);
  core::Duration slept{};
  for (auto d : fake->Sleeps()) {
    slept += d;
  }
  EXPECT_GE(slept, 3900ms);
  EXPECT_LE(slept, 4100ms);
}

TEST_F(DCCTransferTest, ConnectFailuresAreReturned) {
  auto offer = Offer(10);
  {
    Listener closed;  // a port nobody listens on once this goes away
    offer.Port = closed.port();
  }
  auto res = dccDownload(ctx_, offer, dest_.string(), progress_, 5s, nullptr, clock_, source_);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("dial tcp 127.0.0.1:"), std::string::npos) << res.error();

  offer.IP.clear();
  res = dccDownload(ctx_, offer, dest_.string(), progress_, 5s, nullptr, clock_, source_);
  ASSERT_FALSE(res.has_value());

  offer = Offer(10);
  offer.Port = 70000;
  res = dccDownload(ctx_, offer, dest_.string(), progress_, 5s, nullptr, clock_, source_);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().Message().find("invalid port"), std::string::npos) << res.error();
  EXPECT_FALSE(fs::exists(PartPath(dest_.string())));
}

// Under "proxy only" a passive offer (the bot would connect to us) fails with
// proxy_required; an active one goes to the proxy, and a pause ends the
// tunnel's set-up while the proxy stays silent.
TEST_F(DCCTransferTest, ProxyOnlyRefusesPassiveOffersAndAPauseEndsTheTunnel) {
  Listener silent_proxy;  // accepts and never answers the SOCKS greeting
  auto policy = std::make_shared<core::ProxyPolicy>();
  policy->Setting = core::ParseProxyURL(fmt::format("socks5://127.0.0.1:{}", silent_proxy.port())).value();
  policy->Only = true;
  auto receive = [&](const dccOffer& offer) {
    auto part = PartFile::Open(ctx_, clock_, dest_.string());
    if (!part) {
      return core::Result<Result>(core::Fail(part.error()));
    }
    return dccReceive(ctx_, offer, **part, dccStart{}, progress_, 60s, nullptr, clock_, nullptr, policy);
  };

  auto passive = Offer(10);
  passive.Port = 0;
  auto res = receive(passive);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), core::ErrProxyRequired)) << res.error();
  EXPECT_FALSE(fs::exists(PartPath(dest_.string())));

  result_ = std::async(std::launch::async, [&] { return receive(Offer(10)); });
  auto greeting = silent_proxy.Accept();  // the tunnel is being set up
  ASSERT_TRUE(greeting);
  cancel_();
  ASSERT_EQ(result_.wait_for(5s), std::future_status::ready) << "the pause did not end the tunnel's set-up";
  res = result_.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(core::Is(res.error(), core::ErrCanceled)) << res.error();
  EXPECT_FALSE(sender_.Accept(100ms)) << "nothing went direct";
}

// The CRC32 a pack name carries, checked on the bytes as they are written:
// an intact transfer is moved into place with it; one byte flipped on the way
// leaves neither the file nor a partial file.
TEST_F(DCCTransferTest, PackNameCRC32IsCheckedBeforeTheRename) {
  const std::string data = Pattern(70000, 3);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), data.size());
  const std::string name = fmt::format("Show - 01 [{:08X}].mkv", crc);
  for (bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "intact");
    dccOffer offer = Offer(static_cast<int64_t>(data.size()));
    offer.Filename = name;
    auto check = PackNameCRC32(name);
    ASSERT_TRUE(check);
    result_ = std::async(std::launch::async, [&] {
      auto part = PartFile::Open(ctx_, clock_, dest_.string());
      if (!part) {
        return core::Result<Result>(core::Fail(part.error()));
      }
      fileHasher hasher(FileCheck{"", check});
      return dccReceive(ctx_, offer, **part, dccStart{}, progress_, 5s, nullptr, clock_, &hasher);
    });
    auto peer = sender_.Accept();
    ASSERT_TRUE(peer);
    std::string sent = data;
    if (flipped) {
      sent[40000] = static_cast<char>(sent[40000] ^ 0x01);
    }
    ASSERT_TRUE(peer->Send(sent));
    ASSERT_TRUE(peer->AwaitWord(static_cast<uint32_t>(sent.size())));
    peer->Close();  // the sender closes: the transfer is complete
    auto res = Finish();
    if (!flipped) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(ReadFile(dest_), data);
      fs::remove(dest_);
      continue;
    }
    ASSERT_FALSE(res);
    const auto* bad = core::As<ChecksumMismatchError>(res.error());
    ASSERT_NE(bad, nullptr) << res.error();
    EXPECT_EQ(bad->Expected, fmt::format("{:08x}", crc));
    EXPECT_NE(bad->Actual, bad->Expected);
    for (const std::string& p : {dest_.string(), PartPath(dest_.string()), MetaPath(dest_.string())}) {
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
}

}  // namespace
}  // namespace loomcrest::download
