// Downloads over several connections against nginx: a per-connection cap,
// pause and start again, and kills of a child process in mid-transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/download/http/download.h"
#include "tests/download/http/http_servers.h"
#include "tests/download/http/segments_fixture.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace loomcrest::download {
namespace {

namespace fs = std::filesystem;
using loomcrest::testing::NginxServer;
using loomcrest::testing::RandomBytes;
using loomcrest::testing::ReadFile;
using loomcrest::testing::WriteFile;
using Clock = std::chrono::steady_clock;

std::string Fill(const NginxServer& nginx, const std::string& name, int64_t size, unsigned seed) {
  std::string body = RandomBytes(static_cast<size_t>(size), seed);
  WriteFile(nginx.Root() / name, body);
  return body;
}

// Against a server that caps each connection, four connections take at most
// 0.35 of the time of one.
TEST_F(SegmentsTest, FourConnectionsBeatAPerConnectionCap) {
  NginxServer nginx("limit_rate 16m;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string body = Fill(nginx, "big.bin", 64 * MiB, 5);
  double secs[2] = {};
  for (int i = 0; i < 2; ++i) {
    fs::remove(dest_);
    const auto t0 = Clock::now();
    auto out = DownloadToFile(core::Background(), ClientWith(i == 0 ? 1 : 4), nginx.URL("/big.bin"), dest_, 0, nullptr,
                              nullptr);
    secs[i] = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_FALSE(out.err) << out.err;
    EXPECT_TRUE(ReadFile(dest_) == body);
  }
  EXPECT_LE(secs[1], 0.35 * secs[0]) << "one: " << secs[0] << " s, four: " << secs[1] << " s";
}

// Pause and start again twenty times: every pause ends the connections
// promptly and the file ends whole.
TEST_F(SegmentsTest, PauseAndStartTwentyTimes) {
  NginxServer nginx("limit_rate 4m;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const std::string body = Fill(nginx, "big.bin", 64 * MiB, 6);
  auto client = ClientWith(4);
  std::vector<double> waits;
  for (int i = 0; i < 20; ++i) {
    Clock::duration took{};
    // Each run fetches 2 MiB beyond what the sidecar records before it is paused.
    int64_t at = 2 * MiB;
    if (auto m = ReadPartMeta(meta()); m && m->Ranges) {
      for (const byteSpan& s : *m->Ranges) {
        at += s.end - s.first;
      }
    }
    auto out = RunCancelledAt(client, nginx.URL("/big.bin"), at, nullptr, &took);
    ASSERT_TRUE(out.err) << "finished early at pause " << i;
    ASSERT_FALSE(fs::exists(dest_));
    waits.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  auto out = DownloadToFile(core::Background(), client, nginx.URL("/big.bin"), dest_, 0, nullptr, nullptr);
  ASSERT_FALSE(out.err) << out.err;
  EXPECT_TRUE(ReadFile(dest_) == body);
  std::sort(waits.begin(), waits.end());
  EXPECT_LE(waits[18], 100.0) << "slowest pauses: " << waits[18] << " ms, " << waits[19] << " ms";
}

pid_t Spawn(const std::string& url, const std::string& dest) {
  std::vector<std::string> args = {SEGMENT_CHILD, url, dest};
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

std::vector<byteSpan> Recorded(const fs::path& meta) {
  if (auto m = ReadPartMeta(meta); m && m->Ranges) {
    return *m->Ranges;
  }
  return {};
}

bool Covers(const std::vector<byteSpan>& spans, const byteSpan& s) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const byteSpan& t) { return t.first <= s.first && s.end <= t.end; });
}

// Killed at ten random moments, then run to the end: the file is never
// renamed early, recorded ranges only grow, and no run asks again for a byte
// recorded before it started. What nginx wrote into the socket before a kill
// but never reached the sidecar is in flight, not a re-fetch; its amount
// depends on the machine's speed, so the total is left to the benchmark.
TEST_F(SegmentsTest, SurvivesKillsWithoutFetchingRecordedBytesAgain) {
  NginxServer nginx("limit_rate 1m;");
  ASSERT_TRUE(nginx.ok()) << nginx.error();
  const int64_t size = 64 * MiB;
  const std::string body = Fill(nginx, "big.bin", size, 8);
  const std::string url = nginx.URL("/big.bin");
  // Every range asked for since line `from` of the access log lies outside `recorded`.
  auto expect_no_refetch = [&](size_t from, const std::vector<byteSpan>& recorded, int run) {
    const auto lines = nginx.AccessLog();
    for (size_t k = from; k < lines.size(); ++k) {
      const std::string range = lines[k].substr(0, lines[k].rfind('|'));
      auto [a, b] = ParseRange(range.substr(range.rfind('|') + 1));
      b = b < 0 ? size - 1 : b;
      for (const byteSpan& s : recorded) {
        EXPECT_TRUE(a < 0 || b < s.first || a >= s.end) << "run " << run << " asked again for " << lines[k];
      }
    }
  };
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> delay_ms(100, 400);
  for (int i = 0; i < 10; ++i) {
    const std::vector<byteSpan> recorded = Recorded(meta());
    const size_t logged = nginx.AccessLog().size();
    pid_t pid = Spawn(url, dest_);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "finished before kill " << i;
    ASSERT_FALSE(fs::exists(dest_));
    for (const byteSpan& s : recorded) {
      EXPECT_TRUE(Covers(Recorded(meta()), s)) << "run " << i << " lost recorded bytes " << s.first << "-" << s.end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nginx logs the aborted requests
    expect_no_refetch(logged, recorded, i);
  }
  const std::vector<byteSpan> recorded = Recorded(meta());
  const size_t logged = nginx.AccessLog().size();
  pid_t pid = Spawn(url, dest_);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadFile(dest_) == body);
  expect_no_refetch(logged, recorded, 10);
}

}  // namespace
}  // namespace loomcrest::download
