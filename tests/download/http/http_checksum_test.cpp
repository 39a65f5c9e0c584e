// The HTTP engine's check of a download against the planner's SHA-256, with
// nginx as the source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/checksum.h"
#include "internal/download/http/download.h"
#include "tests/download/http/http_servers.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::NginxServer;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::Sha256File;
using loomcrest::testing::WriteFile;

class ChecksumDownloadTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(v);
    }
    dest_ = (tmp_ / "dl" / "file.bin").string();
  }
  // Serves size random bytes at /data.bin; returns their SHA-256.
  std::string Serve(NginxServer& nginx, size_t size, unsigned seed) {
    WriteFile(nginx.Root() / "data.bin", RandomBytes(size, seed));
    return Sha256File(nginx.Root() / "data.bin");
  }
  void ExpectNothingLeft() {
    for (const std::string& p : {dest_, dest_ + ".part", dest_ + ".part.meta.json"}) {
      EXPECT_FALSE(fs::exists(p)) << p;
    }
  }
  std::string dest_;
};

// Hashed as written, after the kept prefix of a resume, or over the whole
// partial file when the server says it is already complete; the upper-case
// form of the instruction is compared in lower case.
TEST_F(ChecksumDownloadTest, RightHashIsReportedOnEveryWayToSuccess) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 3);
  WriteFile(nginx.Root() / "data.bin", content);
  const std::string want = Sha256File(nginx.Root() / "data.bin");
  const std::string url = nginx.URL("/data.bin");
  struct Case {
    const char* name;
    size_t kept;  // bytes of D.part with a matching sidecar
    std::string log;
  };
  const Case cases[] = {
      {"fresh", 0, "/data.bin|200||"},
      {"resume", 1000, "/data.bin|206|bytes=1000-|"},
      {"already complete", content.size(), "/data.bin|416|bytes=" + std::to_string(content.size()) + "-|"},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest_);
    if (c.kept > 0) {
      WriteFile(dest_ + ".part", content.substr(0, c.kept));
      WriteFile(dest_ + ".part.meta.json", R"({"url":")" + url + R"("})");
    }
    auto out =
        DownloadToFile(core::Background(), nullptr, url, dest_, 0, nullptr, nullptr, FileCheck{want, std::nullopt});
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_EQ(out.result->Sha256, want);
    EXPECT_EQ(Sha256File(dest_), want);
    auto log = nginx.AccessLog();
    ASSERT_EQ(log.size(), ++requests);
    EXPECT_EQ(log.back(), c.log);
  }
  // Without a check nothing is hashed or reported.
  fs::remove(dest_);
  auto out = DownloadToFile(core::Background(), nullptr, url, dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Sha256, "");
}

TEST_F(ChecksumDownloadTest, WrongHashLeavesNothingOnDisk) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string actual = Serve(nginx, 200000, 5);
  const std::string wrong(64, 'c');
  auto out = DownloadToFile(core::Background(), nullptr, nginx.URL("/data.bin"), dest_, 0, nullptr, nullptr,
                            FileCheck{wrong, std::nullopt});
  ASSERT_TRUE(core::Is(out.err, ErrChecksumMismatch)) << out.err;
  const auto* bad = core::As<ChecksumMismatchError>(out.err);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Expected, wrong);
  EXPECT_EQ(bad->Actual, actual);
  EXPECT_FALSE(out.result);
  ExpectNothingLeft();
}

// A file replaced between an interrupted attempt and its resume by another of
// the same size and modification time, on a server without entity tags: the
// conditional range passes, the joined file is wrong, and only the hash sees
// it. The fetch from zero that follows gets the new file whole.
TEST_F(ChecksumDownloadTest, SameSizeReplacementCaughtByTheHash) {
  NginxServer nginx("etag off;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const fs::path served = nginx.Root() / "data.bin";
  const size_t size = 2 * 1024 * 1024;
  Serve(nginx, size, 11);
  const auto mtime = fs::last_write_time(served);
  const std::string url = nginx.URL("/data.bin");

  // Interrupted after the first bytes: paced by a budget on a clock that never moves.
  auto clock = std::make_shared<core::FakeClock>();
  HTTPClientOptions opts;
  opts.Clock = clock;
  auto client = std::make_shared<HTTPClient>(opts);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = NewProgress(0);
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000 && progress->Downloaded.load() < 1000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    clock->WaitForWaiters(1);
    cancel();
  });
  auto budget = std::make_shared<BandwidthBudget>(clock, 1000);
  auto first = DownloadToFile(ctx, client, url, dest_, 0, budget, progress, FileCheck{std::string(64, '0'), {}});
  canceller.join();
  ASSERT_TRUE(core::Is(first.err, core::ErrCanceled)) << first.err;
  ASSERT_GT(fs::file_size(dest_ + ".part"), 0u);

  const std::string want = Serve(nginx, size, 12);
  fs::last_write_time(served, mtime);
  auto mixed = DownloadToFile(core::Background(), client, url, dest_, 0, nullptr, nullptr, FileCheck{want, {}});
  ASSERT_TRUE(core::Is(mixed.err, ErrChecksumMismatch)) << mixed.err;
  ExpectNothingLeft();

  auto again = DownloadToFile(core::Background(), client, url, dest_, 0, nullptr, nullptr, FileCheck{want, {}});
  ASSERT_FALSE(again.err) << again.err;
  EXPECT_EQ(again.result->Sha256, want);
  EXPECT_EQ(Sha256File(dest_), want);
  auto log = nginx.AccessLog();
  ASSERT_EQ(log.size(), 3u);
  // The resume carried the date as If-Range, and the server let it pass.
  EXPECT_TRUE(log[1].starts_with("/data.bin|206|bytes=")) << log[1];
  EXPECT_FALSE(log[1].ends_with("|")) << log[1];
  EXPECT_EQ(log[2], "/data.bin|200||");
}

// A file fetched over several connections is hashed in one read of the
// finished partial file before it is moved into place.
TEST_F(ChecksumDownloadTest, SplitDownloadHashesTheFinishedFile) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string want = Serve(nginx, 17 * 1024 * 1024 + 5, 21);
  HTTPClientOptions opts;
  opts.Connections = 4;
  auto client = std::make_shared<HTTPClient>(opts);
  auto out = DownloadToFile(core::Background(), client, nginx.URL("/data.bin"), dest_, 0, nullptr, nullptr,
                            FileCheck{want, {}});
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_EQ(out.result->Sha256, want);
  EXPECT_EQ(Sha256File(dest_), want);
  EXPECT_GT(nginx.AccessLog().size(), 1u);  // it was split

  fs::remove(dest_);
  auto bad = DownloadToFile(core::Background(), client, nginx.URL("/data.bin"), dest_, 0, nullptr, nullptr,
                            FileCheck{std::string(64, 'f'), {}});
  ASSERT_TRUE(core::Is(bad.err, ErrChecksumMismatch)) << bad.err;
  ExpectNothingLeft();
}

}  // namespace
}  // namespace loomcrest::download
