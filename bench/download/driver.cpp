// Command-line driver of DownloadToFile for benchmarks:
//   download_driver URL DEST [--limit BYTES_PER_SEC] [--windows] [--connections N] [--adaptive]
//                   [--sha256 HEX] [--proxy URL]
// Prints one line "bytes=<n> wall=<s>" (with --sha256 also "sha256=<hex>",
// the checked hash) and, with --windows, the spread of the rate over sliding
// 1-second windows after the first second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/proxy.h"
#include "internal/download/bandwidth.h"
#include "internal/download/checksum.h"
#include "internal/download/http/download.h"

using namespace loomcrest;

namespace {

// Runs one download with the options from the command line and reports its size and wall time.
// With --windows a sampler thread records the shared progress counter about every 10 ms while the
// main thread is inside DownloadToFile; the main thread reads the samples only after joining it.
// The exit status is 2 for bad arguments, 1 for a failed download and 0 otherwise.
struct Args {
  std::string url;
  std::string dest;
  // Zero or less means that no bandwidth budget is created.
  int64_t limit = 0;
  bool windows = false;
  download::FileCheck check;
  download::HTTPClientOptions opts;
};

// The arguments, or nullopt after a message on stderr.
std::optional<Args> ParseArgs(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s URL DEST [--limit BYTES_PER_SEC] [--windows] [--connections N] [--adaptive] [--sha256 HEX] "
                 "[--proxy URL]\n",
                 argv[0]);
    return std::nullopt;
  }
  Args a;
  a.url = argv[1];
  a.dest = argv[2];
  for (int i = 3; i < argc; ++i) {
    // An option that takes a value matches only if one follows. With "URL DEST --limit", i is 3
    // and argc is 4, so the test fails and the option ends up reported as unknown.
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      a.limit = std::strtoll(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      a.opts.Connections = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--sha256") == 0 && i + 1 < argc) {
      auto sha = download::ParseSha256(argv[++i]);
      if (!sha) {
        std::fprintf(stderr, "--sha256 needs 64 hex digits\n");
        return std::nullopt;
      }
      a.check.Sha256 = *sha;
    } else if (std::strcmp(argv[i], "--proxy") == 0 && i + 1 < argc) {
      auto proxy = core::ParseProxyURL(argv[++i]);
      if (!proxy) {
        std::fprintf(stderr, "%s\n", proxy.error().Message().c_str());
        return std::nullopt;
      }
      auto policy = std::make_shared<core::ProxyPolicy>();
      policy->Setting = std::move(*proxy);
      a.opts.Proxy = policy;
    } else if (std::strcmp(argv[i], "--adaptive") == 0) {
      a.opts.AdaptiveConnections = true;
    } else if (std::strcmp(argv[i], "--windows") == 0) {
      a.windows = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return std::nullopt;
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    return 2;
  }
  // The names bind by position to the fields of Args, so a field added or moved there must be
  // matched here.
  auto& [url, dest, limit, windows, check, opts] = *args;

  auto progress = download::NewProgress(0);
  using clk = std::chrono::steady_clock;
  struct Sample {
    double t;
    int64_t bytes;
  };
  std::vector<Sample> samples;
  // Sample times and the wall time both count from this point.
  auto start = clk::now();
  // The sampler's lambda takes no stop token, so it watches this source instead; joining without
  // request_stop() would never return.
  std::stop_source stop;
  std::jthread sampler;
  if (windows) {
    // Room for about 1000 s of samples, so that growing the vector does not disturb the sampling.
    samples.reserve(100000);
    sampler = std::jthread([&] {
      while (!stop.stop_requested()) {
        double t = std::chrono::duration<double>(clk::now() - start).count();
        samples.push_back({t, progress->Downloaded.load()});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  auto budget = limit > 0 ? std::make_shared<download::BandwidthBudget>(core::RealClock(), limit) : nullptr;
  auto out = download::DownloadToFile(core::Background(), std::make_shared<download::HTTPClient>(opts), url, dest, 0,
                                      budget, progress, check);
  // Taken before the sampler is stopped, so its last sleep of 10 ms is not counted.
  double wall = std::chrono::duration<double>(clk::now() - start).count();
  stop.request_stop();
  if (sampler.joinable()) {
    sampler.join();
  }
  if (out.err) {
    std::fprintf(stderr, "download failed: %s\n", out.err.Message().c_str());
    return 1;
  }
  std::printf("bytes=%lld wall=%.3f", static_cast<long long>(out.result->Bytes), wall);
  if (!check.Empty()) {
    std::printf(" sha256=%s", out.result->Sha256.c_str());
  }
  std::printf("\n");
  if (windows && limit > 0 && samples.size() > 2) {
    // Bytes in [t, t+1) for t from 1 s in 100 ms steps, as a ratio to the limit.
    double lo = 1e9, hi = 0;
    int n = 0;
    // Takes the count of the first sample at or after t, or the last count when t lies past the
    // end. The binary search relies on the samples being in time order, which the steady clock
    // gives.
    auto bytesAt = [&](double t) {
      auto it = std::lower_bound(samples.begin(), samples.end(), t, [](const Sample& s, double v) { return s.t < v; });
      if (it == samples.end()) {
        return samples.back().bytes;
      }
      return it->bytes;
    };
    double end = samples.back().t;
    // Only full windows count: with the last sample at 3.25 s, t runs from 1.0 to 2.2, which makes
    // 13 windows. A run shorter than 2 s has none and prints windows=0 with lo and hi at their
    // initial values.
    for (double t = 1.0; t + 1.0 <= end; t += 0.1) {
      // With a limit of 1000000, a window that received 1050000 bytes gives 1.05.
      double r = static_cast<double>(bytesAt(t + 1.0) - bytesAt(t)) / static_cast<double>(limit);
      lo = std::min(lo, r);
      hi = std::max(hi, r);
      ++n;
    }
    // Unlike the windows, this average includes the first second.
    double whole = static_cast<double>(out.result->Bytes) / wall / static_cast<double>(limit);
    std::printf("windows=%d min=%.4f max=%.4f whole=%.4f\n", n, lo, hi, whole);
  }
  return 0;
}
