#include "internal/download/bandwidth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
  core::Result<size_t> Read(std::span<char> buf) override { return buf.size(); }
};

// Readers with the engines' buffer sizes pull from one budget; each counts
// what passed per second of clock time.
class SharedBudget : public ::testing::Test {
 protected:
  static constexpr int kSeconds = 10;

  void Run(const std::vector<size_t>& buffers, const std::function<void(core::Duration)>& at_step = {}) {
    per_second_.assign(buffers.size(), std::vector<int64_t>(kSeconds + 1, 0));
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < buffers.size(); ++i) {
      readers.emplace_back([&, i] {
        EndlessReader src;
        BudgetReader r(core::Background(), src, budget_);
        std::vector<char> buf(buffers[i]);
        while (!stop) {
          auto n = r.Read(buf);
          if (!n) {
            EXPECT_TRUE(stop) << n.error();  // only the final drain ends a wait
            return;
          }
          const auto sec = (clock_->Steady() - core::SteadyPoint{}) / 1s;
          if (!stop && sec < kSeconds) {
            per_second_[i][static_cast<size_t>(sec)] += static_cast<int64_t>(*n);
          }
        }
      });
    }
    while (clock_->Steady() - core::SteadyPoint{} < std::chrono::seconds(kSeconds)) {
      if (at_step) {
        at_step(clock_->Steady() - core::SteadyPoint{});
      }
      clock_->Step(buffers.size());
    }
    stop = true;
    clock_->Drain();
  }

  [[nodiscard]] int64_t SumOf(int second) const {
    int64_t sum = 0;
    for (const auto& r : per_second_) {
      sum += r[static_cast<size_t>(second)];
    }
    return sum;
  }
  [[nodiscard]] int64_t TotalOf(size_t reader) const {
    int64_t sum = 0;
    for (int s = 0; s < kSeconds; ++s) {
      sum += per_second_[reader][static_cast<size_t>(s)];
    }
    return sum;
  }

  std::shared_ptr<EventClock> clock_ = std::make_shared<EventClock>();
  BandwidthBudgetPtr budget_ = std::make_shared<BandwidthBudget>(clock_, 100 * 1024);
  std::vector<std::vector<int64_t>> per_second_;
};

TEST_F(SharedBudget, ThreeReadersShareTheLimitEvenly) {
  const int64_t limit = 100 * 1024;
  Run({kHTTPRead, kDCCRead, kOtherRead});
  for (int s = 0; s < kSeconds; ++s) {
    EXPECT_NEAR(static_cast<double>(SumOf(s)), static_cast<double>(limit), limit * 0.01) << "second " << s;
  }
  const double share = static_cast<double>(limit) * kSeconds / 3;
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(static_cast<double>(TotalOf(r)), share, share * 0.10) << "reader " << r;
  }
}

TEST_F(SharedBudget, LimitChangeReachesEveryReaderWithinASecond) {
  bool raised = false;
  Run({kHTTPRead, kDCCRead, kOtherRead}, [&](core::Duration now) {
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
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_NEAR(static_cast<double>(per_second_[r][static_cast<size_t>(s)]), 100.0 * 1024, 10 * 1024);
    }
  }
}

TEST(BandwidthBudget, UnlimitedPassesWholeReadsAndCancelEndsAWait) {
  auto clock = std::make_shared<core::FakeClock>();
  BandwidthBudget budget(clock, 0);
  auto n = budget.Take(core::Background(), 1 << 20);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, size_t{1} << 20);
  EXPECT_TRUE(clock->Sleeps().empty());

  // 1024 B/s: the first 10-byte slice passes, the second waits until cancelled.
  budget.SetLimit(1024);
  ASSERT_TRUE(budget.Take(core::Background(), 4096));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::jthread waiter([&, ctx = ctx] {
    auto r = budget.Take(ctx, 4096);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::ErrCanceled);
  });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  cancel();
}

TEST(PacedReader, ContextBudgetComesBeforeTheFixedLimit) {
  auto clock = std::make_shared<core::FakeClock>();
  auto budget = std::make_shared<BandwidthBudget>(clock, 0);
  EndlessReader src;
  struct Case {
    std::string name;
    bool with_budget;
    int64_t limit;
    bool paced;
    bool by_budget;
  };
  const std::vector<Case> cases = {
      {"neither", false, 0, false, false},
      {"fixed limit", false, 1024, true, false},
      {"budget", true, 0, true, true},
      {"budget beats limit", true, 1024, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::ContextPtr ctx = c.with_budget ? WithBudget(core::Background(), budget) : core::Background();
    std::unique_ptr<Reader> r = PacedReader(ctx, src, c.limit, clock);
    EXPECT_EQ(r != nullptr, c.paced);
    EXPECT_EQ(dynamic_cast<BudgetReader*>(r.get()) != nullptr, c.by_budget);
  }
}

}  // namespace
}  // namespace loomcrest::download
