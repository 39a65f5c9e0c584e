// Receiving a 1 GiB DCC transfer on loopback: dccDownload against a plain
// socket receiver (socat writing the same stream to disk), in alternating
// runs; dccDownload checking a SHA-256 against the same without, with
// sha256sum of the file as the bound of the CPU the check may add; the
// throughput of a whole XDCC fetch from iroffer, and the bytes it takes to
// finish a fetch from iroffer cut at 90 %, resumed or from zero.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/download/checksum.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/dcc.h"
#include "internal/download/xdcc/xdcc.h"
#include "tests/download/xdcc/dcc_download.h"
#include "tests/download/xdcc/xdcc_testbed.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace loomcrest;
using Clock = std::chrono::steady_clock;

// 1 GiB; LOOMCREST_BENCH_MIB sets another size (for a quick trial).
const int64_t kSize = [] {
  const char* mib = std::getenv("LOOMCREST_BENCH_MIB");
  return (mib != nullptr && std::atoll(mib) > 0 ? std::atoll(mib) : 1024) << 20;
}();
constexpr int kPairs = 5;

loomcrest::testing::XDCCTestBed& Bed() {
  static loomcrest::testing::XDCCTestBed bed;
  return bed;
}

const fs::path& Source() {
  static const fs::path path = [] {
    fs::path p = Bed().dir() / "big.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>(i * 131 + 7);
    }
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
      block[0] = static_cast<char>(done >> 20);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return p;
  }();
  return path;
}

// Serves the source file once to the first connection: sendfile, then half
// close and drain the acknowledgements until the receiver closes.
class Sender {
 public:
  Sender() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0) {
      std::perror("xdcc_bench: listen on loopback");
      std::abort();
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~Sender() {
    thread_.join();
    ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    int f = ::open(Source().c_str(), O_RDONLY);
    off_t off = 0;
    while (off < kSize) {
      if (::sendfile(c, f, &off, static_cast<size_t>(kSize - off)) <= 0) {
        break;
      }
    }
    ::close(f);
    ::shutdown(c, SHUT_WR);
    char buf[65536];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MiBps(double seconds) { return static_cast<double>(kSize) / (1 << 20) / seconds; }

// A run's wall and process CPU (user + system) in seconds.
struct Run {
  double Wall = -1;
  double CPU = 0;
};

double CPUSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// sha256: "" receives without a check.
Run RunOursChecked(const fs::path& dest, const std::string& sha256) {
  Sender sender;
  download::dccOffer offer;
  offer.Filename = "big.bin";
  offer.IP = {127, 0, 0, 1};
  offer.Port = sender.port();
  offer.Size = kSize;
  download::fileHasher hasher(download::FileCheck{sha256, std::nullopt});
  const double cpu0 = CPUSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  auto res = download::dccDownload(core::Background(), offer, dest.string(), download::NewProgress(kSize),
                                   std::chrono::seconds(20), nullptr, nullptr,
                                   download::xdccPartMeta{.Host = "127.0.0.1",
                                                          .Port = 6667,
                                                          .Channel = "#bench",
                                                          .Bot = "Bench",
                                                          .Pack = 1,
                                                          .OfferedName = offer.Filename,
                                                          .OfferedSize = kSize,
                                                          .CreatedAt = ""},
                                   &hasher);
  Run r{std::chrono::duration<double>(Clock::now() - t0).count(), CPUSeconds(RUSAGE_SELF) - cpu0};
  if (!res || res->Bytes != kSize || res->Sha256 != sha256) {
    r.Wall = -1;
  }
  return r;
}

double RunOurs(const fs::path& dest) { return RunOursChecked(dest, "").Wall; }

// sha256sum of the source: its hex and the CPU it took.
std::pair<std::string, double> Sha256sum() {
  const double cpu0 = CPUSeconds(RUSAGE_CHILDREN);
  std::string cmd = "sha256sum '" + Source().string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 65> hex{};
  size_t n = p != nullptr ? std::fread(hex.data(), 1, 64, p) : 0;
  if (p == nullptr || ::pclose(p) != 0 || n != 64) {
    return {"", -1};
  }
  return {std::string(hex.data(), 64), CPUSeconds(RUSAGE_CHILDREN) - cpu0};
}

double RunSocat(const fs::path& dest) {
  Sender sender;
  std::string from = fmt::format("TCP:127.0.0.1:{}", sender.port());
  std::string to = "CREATE:" + dest.string();
  const char* argv[] = {"socat", "-u", from.c_str(), to.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (status != 0 || fs::file_size(dest) != static_cast<uintmax_t>(kSize)) {
    return -1;
  }
  return s;
}

void BM_DCCReceiveVsSocat(benchmark::State& state) {
  const fs::path dest = Bed().dir() / "received.bin";
  Source();
  std::vector<double> ours, socat;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      for (bool mine : {true, false}) {
        std::system("sync");
        double s = mine ? RunOurs(dest) : RunSocat(dest);
        fs::remove(dest);
        if (s < 0) {
          state.SkipWithError(mine ? "dccDownload failed" : "socat failed");
          return;
        }
        (mine ? ours : socat).push_back(s);
      }
    }
  }
  state.counters["dcc_MiB_s"] = MiBps(Median(ours));
  state.counters["socat_MiB_s"] = MiBps(Median(socat));
  state.counters["ratio"] = Median(socat) / Median(ours);
}
BENCHMARK(BM_DCCReceiveVsSocat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The check's cost: receives with and without a SHA-256 in alternating runs
// (same process, same sender, so the CPU difference is the hashing), and
// sha256sum of the same file from the page cache as its bound.
void BM_DCCReceiveSha256(benchmark::State& state) {
  const fs::path dest = Bed().dir() / "received.bin";
  Source();
  std::vector<double> plain_wall, sha_wall, plain_cpu, sha_cpu, sum_cpu;
  for (auto _ : state) {
    auto [hex, cpu] = Sha256sum();
    for (int i = 0; i < kPairs; ++i) {
      // The order turns each pair, so that neither side always runs first.
      for (bool checked : {i % 2 == 0, i % 2 != 0}) {
        std::system("sync");
        Run r = RunOursChecked(dest, checked ? hex : "");
        fs::remove(dest);
        if (hex.empty() || r.Wall < 0) {
          state.SkipWithError(hex.empty() ? "sha256sum failed" : "dccDownload failed");
          return;
        }
        (checked ? sha_wall : plain_wall).push_back(r.Wall);
        (checked ? sha_cpu : plain_cpu).push_back(r.CPU);
      }
      sum_cpu.push_back(Sha256sum().second);
    }
  }
  state.counters["plain_s"] = Median(plain_wall);
  state.counters["sha_s"] = Median(sha_wall);
  state.counters["plain_cpu_s"] = Median(plain_cpu);
  state.counters["sha_cpu_s"] = Median(sha_cpu);
  state.counters["sha256sum_cpu_s"] = Median(sum_cpu);
}
BENCHMARK(BM_DCCReceiveSha256)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The bed with the source as pack 1, started once; "" or why it cannot run.
const std::string& StartedBed() {
  static const std::string why = [] {
    Source();
    return Bed().Start({"big.bin"});
  }();
  return why;
}

download::XDCCOptions BigPack(std::string nick) {
  download::XDCCOptions o;
  o.Nick = std::move(nick);
  o.Host = "127.0.0.1";
  o.Port = loomcrest::testing::XDCCTestBed::kPlainPort;
  o.Channel = loomcrest::testing::XDCCTestBed::kChannel;
  o.Bot = loomcrest::testing::XDCCTestBed::kBot;
  o.Package = 1;
  o.Filename = "big.bin";
  return o;
}

// A whole XDCC fetch from iroffer; throughput counted from the offer to the end.
void BM_IrofferXDCC(benchmark::State& state) {
  if (const auto& why = StartedBed(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const fs::path dest = Bed().dir() / "fetched.bin";
  std::vector<double> runs;
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      std::system("sync");
      download::XDCCOptions o = BigPack(fmt::format("bench{}", i));
      auto progress = download::NewProgress(0);
      std::atomic<bool> done{false};
      Clock::time_point offered{};
      std::jthread watch([&] {
        while (!done && progress->Expected.load() == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        offered = Clock::now();
      });
      auto out = download::DownloadXDCCToFile(core::Background(), dest.string(), nullptr, progress, o);
      auto end = Clock::now();
      done = true;
      watch.join();
      fs::remove(dest);
      if (out.err) {
        state.SkipWithError(out.err.Message().c_str());
        return;
      }
      runs.push_back(std::chrono::duration<double>(end - offered).count());
    }
  }
  state.counters["iroffer_MiB_s"] = MiBps(Median(runs));
}
BENCHMARK(BM_IrofferXDCC)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Fetches the pack into dest and cuts the transfer from this side once 90 %
// has arrived; true when a partial file of at least that much is left.
bool CutAt90(const fs::path& dest, const std::string& nick) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto progress = download::NewProgress(0);
  std::jthread watch([&, cancel = cancel](const std::stop_token& stop) {
    while (!stop.stop_requested() && progress->Downloaded.load() < kSize / 10 * 9) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    cancel();
  });
  auto out = download::DownloadXDCCToFile(ctx, dest.string(), nullptr, progress, BigPack(nick));
  watch.request_stop();
  watch.join();
  std::error_code ec;
  auto kept = fs::file_size(dest.string() + ".part", ec);
  return out.err && !ec && kept >= static_cast<uintmax_t>(kSize / 10 * 9) && kept < static_cast<uintmax_t>(kSize);
}

// Bytes over loopback (DCC data, acknowledgements, IRC lines, headers) to
// finish a fetch cut at 90 %: resumed from the partial file, and from zero as
// without resume (the partial file's sidecar removed, so the fallback runs).
void BM_IrofferFinishCutAt90(benchmark::State& state) {
  if (const auto& why = StartedBed(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const fs::path dest = Bed().dir() / "cut.bin";
  double resumed_mib = 0;
  double zero_mib = 0;
  double resumed_s = 0;
  double zero_s = 0;
  int round = 0;
  for (auto _ : state) {
    for (bool resume : {true, false}) {
      if (!CutAt90(dest, fmt::format("cut{}", round))) {
        state.SkipWithError("the transfer could not be cut at 90 %");
        return;
      }
      if (!resume) {
        fs::remove(dest.string() + ".part.meta.json");
      }
      const int64_t before = loomcrest::testing::LoopbackBytes();
      auto t0 = Clock::now();
      auto out = download::DownloadXDCCToFile(core::Background(), dest.string(), nullptr, nullptr,
                                              BigPack(fmt::format("fin{}", round++)));
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      double mib = static_cast<double>(loomcrest::testing::LoopbackBytes() - before) / (1 << 20);
      fs::remove(dest);
      if (out.err || out.result->Bytes != kSize) {
        state.SkipWithError(out.err ? out.err.Message().c_str() : "short file");
        return;
      }
      (resume ? resumed_mib : zero_mib) = mib;
      (resume ? resumed_s : zero_s) = s;
    }
  }
  state.counters["resumed_MiB"] = resumed_mib;
  state.counters["from_zero_MiB"] = zero_mib;
  state.counters["resumed_s"] = resumed_s;
  state.counters["from_zero_s"] = zero_s;
}
BENCHMARK(BM_IrofferFinishCutAt90)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
