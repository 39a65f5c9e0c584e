// Shared by the tests of downloads over several connections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/core/context.h"
#include "internal/download/http/download.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::download {

using SteadyClock = std::chrono::steady_clock;

inline constexpr int64_t MiB = int64_t{1} << 20;

inline HTTPClientPtr ClientWith(int connections) {
  HTTPClientOptions opts;
  opts.Connections = connections;
  return std::make_shared<HTTPClient>(opts);
}

// "bytes=a-b" into {a, b}; b is -1 for "bytes=a-".
inline std::pair<int64_t, int64_t> ParseRange(const std::string& header) {
  int64_t a = 0;
  int64_t b = -1;
  // "bytes=100-" converts one number and leaves b at -1, giving {100, -1}; "bytes=0-99" gives {0,
  // 99}, with the last byte included. An empty header converts nothing and yields {-1, -1}, so
  // callers can test for a negative start.
  if (std::sscanf(header.c_str(), "bytes=%ld-%ld", &a, &b) < 1) {
    return {-1, -1};
  }
  return {a, b};
}

// A budget on the real clock for one download; null (unlimited) for 0.
inline BandwidthBudgetPtr LimitTo(int64_t bytes_per_sec) {
  return bytes_per_sec > 0 ? std::make_shared<BandwidthBudget>(core::RealClock(), bytes_per_sec) : nullptr;
}

// Gives each test a destination under its own temporary directory. part() and meta() must follow
// the names DownloadToFile uses, since tests both read and plant those files.
class SegmentsTest : public loomcrest::testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    IsolatedHomeTest::SetUp();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(v);
    }
    dest_ = (tmp_ / "dl" / "file.bin").string();
  }
  std::string part() const { return dest_ + ".part"; }
  std::string meta() const { return dest_ + ".part.meta.json"; }

  // Runs a download and cancels it once `after` bytes have arrived.
  DownloadOutcome RunCancelledAt(const HTTPClientPtr& client, const std::string& url, int64_t after,
                                 const BandwidthBudgetPtr& budget, SteadyClock::duration* took = nullptr) {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // Downloaded includes bytes resumed from disk, so a caller that resumes must add the recorded
    // bytes to `after`.
    auto progress = NewProgress(0);
    std::jthread watcher([&, cancel = cancel](const std::stop_token& st) {
      // The stop request lets the watcher finish when the download returns before reaching
      // `after`.
      while (!st.stop_requested() && progress->Downloaded.load() < after) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      const auto t0 = SteadyClock::now();
      cancel();
      // Holds the moment of the cancel for now; the subtraction after the join turns it into a
      // duration. A cancel at 1000 ms and a return at 1040 ms give 40 ms.
      if (took != nullptr) {
        *took = t0.time_since_epoch();
      }
    });
    auto out = DownloadToFile(ctx, client, url, dest_, 0, budget, progress);
    // Taken before the join, so the watcher's own sleep is not counted.
    const auto t1 = SteadyClock::now();
    watcher.request_stop();
    // The watcher writes *took, so it must have ended before the value is read below.
    watcher.join();
    if (took != nullptr) {
      *took = t1.time_since_epoch() - *took;
    }
    return out;
  }

  std::string dest_;
};

}  // namespace loomcrest::download
