// End to end against real peers from Debian: the IRC server ngircd (plain and
// TLS with a test CA) and the XDCC bot iroffer, in a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/download/bandwidth.h"
#include "internal/download/checksum.h"
#include "internal/download/errors.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/xdcc.h"
#include "internal/worker/download_task.h"
#include "tests/download/xdcc/xdcc_testbed.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::LoopbackBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::ScopedEnv;
using loomcrest::testing::Sha256File;
using loomcrest::testing::TempDir;
using loomcrest::testing::WriteFile;
using loomcrest::testing::XDCCTestBed;
using namespace std::chrono_literals;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& ch : s) {
    ch = static_cast<char>(rng());
  }
  return s;
}

// A pack named by convention with a CRC32 ("Stem [1A2B3C4D].mkv"): the true
// one of data, or `crc` when given.
std::pair<std::string, std::string> CRCNamedPack(const std::string& stem, std::string data,
                                                 std::optional<uint32_t> crc = std::nullopt) {
  if (!crc) {
    crc = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
  return {fmt::format("{} [{:08X}].mkv", stem, *crc), std::move(data)};
}

// The name the bot offers for a pack file: blanks become underscores.
std::string Offered(std::string name) {
  std::ranges::replace(name, ' ', '_');
  return name;
}

// Flips the last byte of a file in place: same size, same name.
void FlipLastByte(const fs::path& p) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(-1, std::ios::end);
  char c = 0;
  f.get(c);
  f.seekp(-1, std::ios::end);
  f.put(static_cast<char>(c ^ 0x5a));
}

// A budget of its own on the real clock for one transfer.
BandwidthBudgetPtr Budget(int64_t bytes_per_sec) {
  return std::make_shared<BandwidthBudget>(core::RealClock(), bytes_per_sec);
}

class CaptureSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  bool Contains(std::string_view s) {
    std::lock_guard lock(mu_);
    return text_.find(s) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

using Packs = std::vector<std::pair<std::string, std::string>>;

// The peers live for a whole suite: starting iroffer and adding packs takes
// seconds. Suite names its packs (Suite::MakePacks) and the bot's slots.
template <class Suite>
class BedSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bed_ = new XDCCTestBed();
    packs_ = Suite::MakePacks();
    std::vector<std::string> names;
    for (const auto& [name, data] : packs_) {
      WriteFile(bed_->dir() / name, data);
      names.push_back(name);
    }
    skip_ = bed_->Start(names, Suite::kSlots);
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    saved_sinks_ = core::LogSinks();
    core::SetLogSinks({core::StderrSink(), log_});
  }
  void TearDown() override {
    if (skip_.empty()) {
      core::SetLogSinks(saved_sinks_);
    }
  }

  static inline std::string skip_;
  static inline XDCCTestBed* bed_ = nullptr;
  static inline Packs packs_;

  TempDir out_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  std::vector<std::shared_ptr<core::LogSink>> saved_sinks_;
};

class XDCCPeersTest : public BedSuite<XDCCPeersTest> {
 public:
  static constexpr int kSlots = 20;
  static constexpr size_t kFlipSize = 24 * 1024 * 1024;
  static Packs MakePacks() {
    // Packs 6 and 7 are large enough that the bot has not read their end
    // when the first bytes arrive, even with full socket buffers.
    return {{"Show One.mkv", RandomBytes(3 * 1024 * 1024 + 123, 1)},
            {"pack2.bin", RandomBytes(700000, 2)},
            {"resume.bin", RandomBytes(3 * 1024 * 1024, 3)},
            CRCNamedPack("Intact", RandomBytes(1024 * 1024 + 7, 4)),
            CRCNamedPack("Liar", RandomBytes(500000, 5), 0x1234abcd),
            CRCNamedPack("Flipped", RandomBytes(kFlipSize, 6)),
            CRCNamedPack("Mended", RandomBytes(kFlipSize, 7))};
  }

 protected:
  void SetUp() override {
    BedSuite::SetUp();
    if (!IsSkipped()) {
      env_.Set("SSL_CERT_FILE", (dir() / "ca.pem").string());
    }
  }

  static const fs::path& dir() { return bed_->dir(); }

  XDCCOptions Options(int64_t pack, const std::string& filename) {
    XDCCOptions o;
    o.Nick = "fetcher";
    o.Host = "127.0.0.1";
    o.Port = XDCCTestBed::kPlainPort;
    o.Channel = XDCCTestBed::kChannel;
    o.Bot = XDCCTestBed::kBot;
    o.Package = pack;
    o.Filename = filename;
    return o;
  }

  ScopedEnv env_;
};

TEST_F(XDCCPeersTest, FetchesPacksAndTheBytesMatch) {
  struct Case {
    int64_t pack;
    std::string offered;  // the bot offers blanks as underscores
  };
  for (const Case& c : {Case{1, "Show_One.mkv"}, Case{2, "pack2.bin"}}) {
    SCOPED_TRACE(c.offered);
    fs::path dest = out_ / "dl" / c.offered;
    auto out = DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr, Options(c.pack, c.offered));
    ASSERT_FALSE(out.err) << out.err;
    ASSERT_TRUE(out.result.has_value());
    const auto& data = packs_[static_cast<size_t>(c.pack - 1)].second;
    EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(data.size()));
    EXPECT_EQ(Sha256File(dest), Sha256File(dir() / packs_[static_cast<size_t>(c.pack - 1)].first));
    EXPECT_EQ(out.progress->Expected.load(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(out.progress->Downloaded.load(), static_cast<int64_t>(data.size()));
  }
}

TEST_F(XDCCPeersTest, WrongExpectedNameIsAMismatch) {
  auto out =
      DownloadXDCCToFile(core::Background(), (out_ / "x.mkv").string(), nullptr, nullptr, Options(1, "Show One.mkv"));
  ASSERT_TRUE(core::Is(out.err, ErrXDCCFilenameMismatch)) << out.err;
  EXPECT_EQ(OfferedFilename(out.err), "Show_One.mkv");
  EXPECT_FALSE(fs::exists(out_ / "x.mkv.part"));
}

// The bot's answer ends the wait at once: the fake clock never moves.
TEST_F(XDCCPeersTest, UnknownPackIsRefusedAtOnce) {
  auto opts = Options(99, "nothing.mkv");
  opts.Clock = std::make_shared<core::FakeClock>();
  auto fut = std::async(std::launch::async, [&] {
    return DownloadXDCCToFile(core::Background(), (out_ / "n.mkv").string(), nullptr, nullptr, opts);
  });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto out = fut.get();
  EXPECT_EQ(out.err.Message(), "xdcc_refused: ** Invalid Pack Number, Try Again");
  EXPECT_TRUE(core::Is(out.err, ErrXDCCRefused));
  EXPECT_NE(ReadFile(dir() / "iroffer.log").find("XDCC SEND 99"), std::string::npos) << "the bot saw the request";
}

TEST_F(XDCCPeersTest, TLSRegistrationVerifiesAgainstTheTestCA) {
  auto opts = Options(2, "pack2.bin");
  opts.Host = "localhost";
  opts.Port = XDCCTestBed::kTLSPort;
  opts.TLS = true;
  auto dest = out_ / "tls" / "pack2.bin";
  auto out = DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr, opts);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(Sha256File(dest), Sha256File(dir() / "pack2.bin"));
  EXPECT_TRUE(log_->Contains(fmt::format("IRC job: host=localhost port={} tls=true", XDCCTestBed::kTLSPort)));

  struct Case {
    const char* name;
    std::string host;
    std::string ca_file;
  };
  const Case refused[] = {
      {"untrusted CA", "localhost", (dir() / "server.pem").string()},
      {"name not in certificate", "127.0.0.1", (dir() / "ca.pem").string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    env_.Set("SSL_CERT_FILE", c.ca_file);
    opts.Host = c.host;
    auto bad = DownloadXDCCToFile(core::Background(), (out_ / "tls" / "bad.bin").string(), nullptr, nullptr, opts);
    ASSERT_TRUE(bad.err);
    EXPECT_NE(bad.err.Message().find("tls handshake"), std::string::npos) << bad.err;
  }
}

TEST_F(XDCCPeersTest, InterruptedTransferResumesWithOnlyTheRest) {
  // A pack of its own: the bot refuses a second request for a pack it still
  // offers to the same host (the mismatch test leaves one for pack 1).
  const auto& [name, data] = packs_[2];
  const auto size = static_cast<int64_t>(data.size());
  const fs::path dest = out_ / "resume" / name;
  const auto opts = Options(3, name);

  // First job: paced, and cut from this side once a third has arrived.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = NewProgress(0);
  auto first = std::async(std::launch::async, [&, ctx = ctx] {
    return DownloadXDCCToFile(ctx, dest.string(), Budget(2 << 20), progress, opts);
  });
  for (int i = 0; i < 2000 && progress->Downloaded.load() < size / 3; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto cut = first.get();
  ASSERT_TRUE(core::Is(cut.err, core::ErrCanceled)) << cut.err;
  const auto kept = static_cast<int64_t>(fs::file_size(dest.string() + ".part"));
  ASSERT_GE(kept, size / 3);
  ASSERT_LT(kept, size);

  // The next job asks for the rest and gets only that.
  const int64_t before = LoopbackBytes();
  auto second = DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr, opts);
  const int64_t moved = LoopbackBytes() - before;
  ASSERT_FALSE(second.err) << second.err;
  EXPECT_EQ(second.result->Bytes, size);
  EXPECT_EQ(Sha256File(dest), Sha256File(dir() / name));
  EXPECT_TRUE(log_->Contains(fmt::format("Resuming XDCC pack 3 at {} bytes", kept)));
  ASSERT_GT(before, 0);
  EXPECT_GE(moved, size - kept);
  EXPECT_LT(moved, size - kept + (256 << 10)) << "more than the rest crossed loopback";
}

// The CRC32 in a pack's name is checked only when asked; a name that lies
// fails the check and leaves nothing behind.
TEST_F(XDCCPeersTest, PackNameCRC32IsCheckedWhenAsked) {
  struct Case {
    int64_t pack;
    bool verify;
    bool mismatch;
  };
  for (const Case& c : {Case{4, true, false}, Case{5, false, false}, Case{5, true, true}}) {
    const std::string offered = Offered(packs_[static_cast<size_t>(c.pack - 1)].first);
    SCOPED_TRACE(offered + (c.verify ? " verified" : " unverified"));
    const fs::path dest = out_ / (c.verify ? "crc" : "plain") / offered;
    auto opts = Options(c.pack, offered);
    opts.VerifyCRC32 = c.verify;
    auto out = DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr, opts);
    if (c.mismatch) {
      ASSERT_TRUE(core::Is(out.err, ErrChecksumMismatch)) << out.err;
      EXPECT_EQ(core::As<ChecksumMismatchError>(out.err)->Expected, "1234abcd");
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(dest.string() + ".part"));
      continue;
    }
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(Sha256File(dest), Sha256File(dir() / packs_[static_cast<size_t>(c.pack - 1)].first));
    EXPECT_EQ(out.result->Sha256, "") << "no sha256 asked, none reported";
  }
}

// The worker's XDCC engine, with the pack's last byte flipped on disk once
// the bot has started sending it (its end not yet read), and the pack
// optionally put right once that first fetch ended.
class FlippingEngine final : public worker::DownloadEngine {
 public:
  FlippingEngine(fs::path pack, bool mend) : pack_(std::move(pack)), mend_(mend) {}

  DownloadOutcome Download(const core::ContextPtr& ctx, const worker::JobPlan& plan, const BandwidthBudgetPtr& budget,
                           const ProgressPtr& progress) override {
    const bool first = ++fetches_ == 1;
    std::jthread flipper;
    if (first) {
      // The budget holds the first fetch back until the flip, then lets it run.
      flipper = std::jthread([this, progress, budget](const std::stop_token& stop) {
        while (!stop.stop_requested() && progress->Downloaded.load() == 0) {
          std::this_thread::sleep_for(2ms);
        }
        if (progress->Downloaded.load() > 0) {
          FlipLastByte(pack_);
          flipped_at_ = progress->Downloaded.load();
        }
        budget->SetLimit(0);
      });
    }
    DownloadOutcome out = inner_->Download(ctx, plan, budget, progress);
    if (first) {
      flipper.request_stop();
      flipper.join();
      if (mend_) {
        FlipLastByte(pack_);
      }
    }
    return out;
  }

  int fetches_ = 0;
  int64_t flipped_at_ = -1;  // bytes received when the byte was flipped

 private:
  const fs::path pack_;
  const bool mend_;
  std::shared_ptr<worker::DownloadEngine> inner_ = worker::NewDownloadEngine(nullptr, "fetcher", core::RealClock());
};

TEST_F(XDCCPeersTest, ByteFlippedOnDiskWhileSendingIsFetchedOnceMore) {
  struct Case {
    int64_t pack;
    bool mend;  // the pack is put right after the first fetch
  };
  for (const Case& c : {Case{6, false}, Case{7, true}}) {
    const auto& [name, data] = packs_[static_cast<size_t>(c.pack - 1)];
    const std::string offered = Offered(name);
    SCOPED_TRACE(offered + (c.mend ? " mended" : " left flipped"));
    worker::JobPlan plan;
    plan.Instruction.Mode = "xdcc";
    plan.Instruction.IRC = static_cast<IRCInstruction>(Options(c.pack, offered));
    plan.Instruction.IRC->VerifyCRC32 = true;
    plan.Dest = (out_ / "flip" / offered).string();
    plan.Display = offered;
    auto engine = std::make_shared<FlippingEngine>(dir() / name, c.mend);
    auto run = worker::DownloadTask::For(plan, engine, Budget(256 << 10));
    DownloadOutcome out = run(core::Background(), NewProgress(0));

    EXPECT_EQ(engine->fetches_, 2);
    EXPECT_GT(engine->flipped_at_, 0);
    EXPECT_LT(engine->flipped_at_, static_cast<int64_t>(data.size()) / 2) << "flipped too late to be a test";
    if (c.mend) {
      ASSERT_FALSE(out.err) << out.err;
      EXPECT_EQ(ReadFile(plan.Dest), data);
    } else {
      ASSERT_TRUE(core::Is(out.err, ErrChecksumMismatch)) << out.err;
      EXPECT_FALSE(fs::exists(plan.Dest));
      EXPECT_FALSE(fs::exists(plan.Dest + ".part"));
      EXPECT_FALSE(fs::exists(plan.Dest + ".part.meta.json"));
      FlipLastByte(dir() / name);  // put right for a repeated run
    }
  }
}

// A busy bot: one slot, so a second request waits in the bot's queue.
class XDCCBusyBotTest : public BedSuite<XDCCBusyBotTest> {
 public:
  static constexpr int kSlots = 1;
  static Packs MakePacks() {
    return {{"hold.bin", RandomBytes(6 * 1024 * 1024, 11)}, {"queued.bin", RandomBytes(900000, 12)}};
  }

 protected:
  void TearDown() override {
    if (holder_.valid()) {
      cancel_holder_();
      holder_.wait();
    }
    BedSuite::TearDown();
  }

  static XDCCOptions Options(const std::string& nick, int64_t pack) {
    XDCCOptions o;
    o.Nick = nick;
    o.Host = "127.0.0.1";
    o.Port = XDCCTestBed::kPlainPort;
    o.Channel = XDCCTestBed::kChannel;
    o.Bot = XDCCTestBed::kBot;
    o.Package = pack;
    o.Filename = packs_[static_cast<size_t>(pack - 1)].first;
    return o;
  }

  // Takes the bot's only slot with pack 1, sent at limit_bps.
  void HoldTheSlot(int64_t limit_bps) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel_holder_ = cancel;
    auto progress = NewProgress(0);
    holder_ = std::async(std::launch::async, [this, ctx = ctx, progress, limit_bps] {
      return DownloadXDCCToFile(ctx, (out_ / "hold" / "hold.bin").string(), Budget(limit_bps), progress,
                                Options("holder", 1));
    });
    for (int i = 0; i < 1000 && progress->Downloaded.load() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(progress->Downloaded.load(), 0) << "the holder got no bytes";
  }

  // Waits (real time) until the request's progress shows the queue place.
  static bool AwaitPlace(const ProgressPtr& p, int64_t place) {
    for (int i = 0; i < 1000; ++i) {
      if (p->QueuePosition.load() == place) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::future<DownloadOutcome> holder_;
  std::function<void()> cancel_holder_;
};

TEST_F(XDCCBusyBotTest, QueuedRequestCompletesOnceTheSlotFrees) {
  HoldTheSlot(1 << 20);  // about six seconds for 6 MiB
  auto progress = NewProgress(0);
  const fs::path dest = out_ / "queued.bin";
  auto queued = std::async(std::launch::async, [&] {
    return DownloadXDCCToFile(core::Background(), dest.string(), nullptr, progress, Options("waiter", 2));
  });
  ASSERT_TRUE(AwaitPlace(progress, 1)) << "the bot did not queue the request";
  EXPECT_TRUE(
      log_->Contains("XDCC pack 2 queued by XBot: \"** All Slots Full, Added you to the main queue in "
                     "position 1."));

  auto held = holder_.get();
  ASSERT_FALSE(held.err) << held.err;
  ASSERT_EQ(queued.wait_for(60s), std::future_status::ready) << "no offer after the slot freed";
  auto out = queued.get();
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Bytes, static_cast<int64_t>(packs_[1].second.size()));
  EXPECT_EQ(Sha256File(dest), Sha256File(bed_->dir() / "queued.bin"));
  EXPECT_EQ(progress->QueuePosition.load(), kNotQueued);
}

TEST_F(XDCCBusyBotTest, PauseWhileQueuedLeavesTheBotsQueue) {
  HoldTheSlot(256 << 10);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = NewProgress(0);
  auto queued = std::async(std::launch::async, [&, ctx = ctx] {
    return DownloadXDCCToFile(ctx, (out_ / "queued.bin").string(), nullptr, progress, Options("pauser", 2));
  });
  ASSERT_TRUE(AwaitPlace(progress, 1));
  ASSERT_EQ(bed_->QueueEmpty(), std::optional<bool>(false));
  cancel();
  ASSERT_EQ(queued.wait_for(3s), std::future_status::ready) << "a pause waits for nothing";
  EXPECT_EQ(queued.get().err.Message(), "xdcc_offer_timeout");
  EXPECT_TRUE(log_->Contains("Leaving the queue of XBot for XDCC pack 2 (the job was stopped): sending XDCC REMOVE"));
  EXPECT_EQ(bed_->QueueEmpty(), std::optional<bool>(true)) << "the bot still holds the request";
}

// A second request for the pack the bot sends to our host right now: refused
// at once, the fake clock never moves.
TEST_F(XDCCBusyBotTest, DuplicateRequestIsRefusedAtOnce) {
  HoldTheSlot(256 << 10);
  auto opts = Options("again", 1);
  opts.Clock = std::make_shared<core::FakeClock>();
  auto dup = std::async(std::launch::async, [&] {
    return DownloadXDCCToFile(core::Background(), (out_ / "dup" / "hold.bin").string(), nullptr, nullptr, opts);
  });
  ASSERT_EQ(dup.wait_for(10s), std::future_status::ready);
  auto out = dup.get();
  EXPECT_EQ(out.err.Message(), "xdcc_refused: ** You already requested that pack");
  EXPECT_FALSE(fs::exists(out_ / "dup" / "hold.bin.part"));
}

}  // namespace
}  // namespace loomcrest::download
