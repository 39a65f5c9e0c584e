#include "internal/download/bandwidth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace loomcrest::download {
namespace {

using namespace std::chrono_literals;

// A clock moved by the test one event at a time: Step waits until `n`
// threads sleep, then jumps to the earliest wake-up and releases every
// sleeper due then. Readers therefore never race the clock.
class EventClock final : public core::Clock {
 public:
  core::TimePoint Now() override { return core::TimePoint{} + (Steady() - core::SteadyPoint{}); }
  core::SteadyPoint Steady() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  core::Error Sleep(const core::ContextPtr& /*ctx*/, core::Duration d) override {
    if (d <= core::Duration::zero()) {
      return {};
    }
    std::unique_lock lock(mu_);
    if (draining_) {
      return core::ErrCanceled;
    }
    const uint64_t id = ++ids_;
    sleepers_.emplace(now_ + d, id);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_.contains(id); });
    released_.erase(id);
    return draining_ ? core::ErrCanceled : core::Error();
  }
  std::unique_ptr<core::Timer> AfterFunc(core::Duration /*d*/, std::function<void()> /*fn*/) override {
    ADD_FAILURE() << "the budget sets no timers";
    return nullptr;
  }

  void Step(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return sleepers_.size() >= n; }));
    now_ = sleepers_.begin()->first;
    while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
      released_.insert(sleepers_.begin()->second);
      sleepers_.erase(sleepers_.begin());
    }
    cv_.notify_all();
  }
  // Releases everyone for good, so readers can see they should stop.
  void Drain() {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (const auto& [at, id] : sleepers_) {
      released_.insert(id);
    }
    sleepers_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  core::SteadyPoint now_{};
  std::multimap<core::SteadyPoint, uint64_t> sleepers_;
  std::set<uint64_t> released_;
  uint64_t ids_ = 0;
  bool draining_ = false;
};

// Read sizes of the HTTP engine, the DCC transfer and one between.
constexpr size_t kHTTPRead = 256 * 1024;
constexpr size_t kDCCRead = 32 * 1024;
constexpr size_t kOtherRead = 64 * 1024;

class EndlessReader final : public Reader {
 public:
  core::Result<size_t> Read(std::span<char> buf) override {
    reads.fetch_add(1);
    return buf.size();
  }
  std::atomic<int> reads{0};
};

// One running download: its connections read through one share.
struct Download {
  int connections = 1;
  size_t buffer = kHTTPRead;
};

// Downloads pull from one budget, every connection on a thread of its own;
// each download counts what passed per second of clock time.
class SharedBudget : public ::testing::Test {
 protected:
  static constexpr int kSeconds = 10;

  void Run(const std::vector<Download>& downloads, const std::function<void(core::Duration)>& at_step = {}) {
    std::vector<std::unique_ptr<BandwidthShare>> shares;
    std::vector<size_t> owner;  // per connection: its download
    for (size_t d = 0; d < downloads.size(); ++d) {
      shares.push_back(std::make_unique<BandwidthShare>(budget_));
      owner.insert(owner.end(), static_cast<size_t>(downloads[d].connections), d);
    }
    // Per connection, so no two threads write one counter.
    std::vector<std::vector<int64_t>> counted(owner.size(), std::vector<int64_t>(kSeconds + 1, 0));
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (size_t c = 0; c < owner.size(); ++c) {
      readers.emplace_back([&, c] {
        EndlessReader src;
        BudgetReader r(core::Background(), src, *shares[owner[c]]);
        std::vector<char> buf(downloads[owner[c]].buffer);
        while (!stop) {
          auto n = r.Read(buf);
          if (!n) {
            EXPECT_TRUE(stop) << n.error();  // only the final drain ends a wait
            return;
          }
          const auto sec = (clock_->Steady() - core::SteadyPoint{}) / 1s;
          if (!stop && sec < kSeconds) {
            counted[c][static_cast<size_t>(sec)] += static_cast<int64_t>(*n);
          }
        }
      });
    }
    while (clock_->Steady() - core::SteadyPoint{} < std::chrono::seconds(kSeconds)) {
      if (at_step) {
        at_step(clock_->Steady() - core::SteadyPoint{});
      }
      clock_->Step(owner.size());
    }
    stop = true;
    clock_->Drain();
    readers.clear();
    per_second_.assign(downloads.size(), std::vector<int64_t>(kSeconds + 1, 0));
    for (size_t c = 0; c < owner.size(); ++c) {
      for (size_t s = 0; s <= kSeconds; ++s) {
        per_second_[owner[c]][s] += counted[c][s];
      }
    }
  }

  [[nodiscard]] int64_t SumOf(int second) const {
    int64_t sum = 0;
    for (const auto& r : per_second_) {
      sum += r[static_cast<size_t>(second)];
    }
    return sum;
  }
  [[nodiscard]] int64_t TotalOf(size_t download) const {
    int64_t sum = 0;
    for (int s = 0; s < kSeconds; ++s) {
      sum += per_second_[download][static_cast<size_t>(s)];
    }
    return sum;
  }

  std::shared_ptr<EventClock> clock_ = std::make_shared<EventClock>();
  BandwidthBudgetPtr budget_ = std::make_shared<BandwidthBudget>(clock_, 100 * 1024);
  std::vector<std::vector<int64_t>> per_second_;  // per download
};

// Every download gets an equal part however many connections it uses, and
// no second sees more than the limit (plus one slice).
TEST_F(SharedBudget, EachDownloadGetsAnEqualPart) {
  struct Case {
    std::string name;
    std::vector<Download> downloads;
  };
  const std::vector<Case> cases = {
      {"three singles with the engines' buffers", {{1, kHTTPRead}, {1, kDCCRead}, {1, kOtherRead}}},
      {"a split of 8 beside a single", {{8, kHTTPRead}, {1, kHTTPRead}}},
      {"splits of 4 and 2 beside a DCC transfer", {{4, kHTTPRead}, {2, kHTTPRead}, {1, kDCCRead}}},
      {"splits of 16 and 3 beside two singles", {{16, kHTTPRead}, {3, kOtherRead}, {1, kHTTPRead}, {1, kDCCRead}}},
  };
  const int64_t limit = 100 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = std::make_shared<EventClock>();
    budget_ = std::make_shared<BandwidthBudget>(clock_, limit);
    Run(c.downloads);
    for (int s = 0; s < kSeconds; ++s) {
      EXPECT_NEAR(static_cast<double>(SumOf(s)), static_cast<double>(limit), limit * 0.01) << "second " << s;
    }
    const double part = static_cast<double>(limit) * kSeconds / static_cast<double>(c.downloads.size());
    for (size_t d = 0; d < c.downloads.size(); ++d) {
      EXPECT_NEAR(static_cast<double>(TotalOf(d)), part, part * 0.10) << "download " << d;
    }
  }
}

TEST_F(SharedBudget, LimitChangeReachesEveryReaderWithinASecond) {
  bool raised = false;
  Run({{1, kHTTPRead}, {1, kDCCRead}, {2, kOtherRead}}, [&](core::Duration now) {
    if (!raised && now >= 4s) {
      budget_->SetLimit(300 * 1024);
      raised = true;
    }
  });
  for (int s = 0; s < 4; ++s) {
    EXPECT_NEAR(static_cast<double>(SumOf(s)), 100.0 * 1024, 1024) << "second " << s;
  }
  for (int s = 5; s < kSeconds; ++s) {
    EXPECT_NEAR(static_cast<double>(SumOf(s)), 300.0 * 1024, 3 * 1024) << "second " << s;
    for (size_t d = 0; d < 3; ++d) {
      EXPECT_NEAR(static_cast<double>(per_second_[d][static_cast<size_t>(s)]), 100.0 * 1024, 10 * 1024);
    }
  }
}

// Without a budget, or with no limit, reads pass whole and nothing waits.
TEST(BandwidthShare, UnlimitedPassesWholeReads) {
  auto clock = std::make_shared<core::FakeClock>();
  for (const BandwidthBudgetPtr& budget : {BandwidthBudgetPtr(), std::make_shared<BandwidthBudget>(clock, 0)}) {
    BandwidthShare share(budget);
    auto n = share.Take(core::Background(), 1 << 20);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, size_t{1} << 20);
  }
  EXPECT_TRUE(clock->Sleeps().empty());
}

// A cancel ends every wait of a download's connections at once, whether a
// connection waits for its slice or for the download's turn, and the source
// is not read again.
TEST(BandwidthShare, CancelEndsEveryWait) {
  for (const int waiting : {1, 3}) {
    SCOPED_TRACE(std::to_string(waiting) + " waiting connections");
    auto clock = std::make_shared<core::FakeClock>();  // never advances
    auto budget = std::make_shared<BandwidthBudget>(clock, 1024);
    BandwidthShare share(budget);
    EndlessReader src;
    auto [ctx, cancel] = core::WithCancel(core::Background());
    std::vector<char> first(4096);
    ASSERT_EQ(BudgetReader(ctx, src, share).Read(first).value_or(0), 10U);  // the first slice passes at once
    std::vector<std::jthread> readers;
    readers.reserve(static_cast<size_t>(waiting));
    for (int i = 0; i < waiting; ++i) {
      readers.emplace_back([&, ctx = ctx] {
        BudgetReader r(ctx, src, share);
        std::vector<char> buf(4096);
        auto n = r.Read(buf);
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error(), core::ErrCanceled);
      });
    }
    ASSERT_TRUE(clock->WaitForWaiters(static_cast<size_t>(waiting)));
    cancel();
    readers.clear();
    EXPECT_EQ(src.reads.load(), 1);
  }
}

// The long-run rate: exact on a fake clock; on the real clock only bounded
// generously above, since a slow machine may oversleep.
TEST(BandwidthShare, LongRunRateFollowsTheLimit) {
  struct Case {
    std::string name;
    std::shared_ptr<core::Clock> clock;
    int64_t limit;
    size_t bytes;
    double min_secs;
    double max_secs;
  };
  auto fake = std::make_shared<core::FakeClock>();
  fake->SetAutoAdvance(true);
  // The first slice passes at once: 20 KiB at 1 KiB/s end 10 ms short of 20 s.
  const std::vector<Case> cases = {
      {"fake clock", fake, 1024, 20 * 1024, 19.98, 20.0},
      {"real clock", core::RealClock(), 1 << 20, 512 * 1024, 0.45, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthShare share(std::make_shared<BandwidthBudget>(c.clock, c.limit));
    EndlessReader src;
    BudgetReader r(core::Background(), src, share);
    std::vector<char> buf(64 * 1024);
    const core::SteadyPoint start = c.clock->Steady();
    size_t total = 0;
    while (total < c.bytes) {
      auto n = r.Read(std::span<char>(buf).first(std::min(buf.size(), c.bytes - total)));
      ASSERT_TRUE(n);
      total += *n;
    }
    const double secs = std::chrono::duration<double>(c.clock->Steady() - start).count();
    EXPECT_GE(secs, c.min_secs);
    EXPECT_LE(secs, c.max_secs);
  }
}

}  // namespace
}  // namespace loomcrest::download
