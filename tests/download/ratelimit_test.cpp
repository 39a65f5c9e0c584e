#include "internal/download/ratelimit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/download/progress.h"

namespace loomcrest::download {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An endless source that fills whatever it is offered and records the sizes.
class EndlessReader final : public Reader {
 public:
  core::Result<size_t> Read(std::span<char> buf) override {
    offered.push_back(buf.size());
    std::fill(buf.begin(), buf.end(), 'a');
    return buf.size();
  }
  std::vector<size_t> offered;
};

class ShortReader final : public Reader {
 public:
  explicit ShortReader(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(RateLimitedReader, FirstSecondThenPaced) {
  auto clock = std::make_shared<core::FakeClock>();
  clock->SetAutoAdvance(true);
  EndlessReader src;
  auto r = NewRateLimitedReader(core::Background(), src, 1024, clock);
  std::vector<char> buf(64 * 1024);

  // A full second's allowance at once, nothing slept.
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1024u);
  EXPECT_TRUE(clock->Sleeps().empty());

  // Then one byte's time, about 976.6 µs, raised to the 1 ms floor.
  n = r->Read(buf);
  ASSERT_TRUE(n);
  ASSERT_EQ(clock->Sleeps().size(), 1u);
  EXPECT_EQ(clock->Sleeps()[0], milliseconds(1));
  EXPECT_EQ(*n, 1u);  // 1 ms at 1024 B/s refills ~1.02 bytes

  // Long-run rate: 20 KiB more take 20 s of clock time.
  auto start = clock->Now();
  size_t total = 0;
  while (total < 20 * 1024) {
    n = r->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_GE(*n, 1u);
    ASSERT_LE(*n, 1024u);
    total += *n;
  }
  double secs = std::chrono::duration<double>(clock->Now() - start).count();
  EXPECT_NEAR(secs, static_cast<double>(total) / 1024.0, 0.05);
  for (auto d : clock->Sleeps()) {
    EXPECT_GE(d, milliseconds(1));
  }
}

TEST(RateLimitedReader, AllowanceCappedAfterIdle) {
  auto clock = std::make_shared<core::FakeClock>();
  EndlessReader src;
  RateLimitedReader r(core::Background(), src, 4096, clock);
  std::vector<char> buf(1 << 20);
  ASSERT_EQ(r.Read(buf).value_or(0), 4096u);
  clock->Advance(seconds(30));  // idle: the allowance refills to one second only
  EXPECT_EQ(r.Read(buf).value_or(0), 4096u);
  // A short wrapped read leaves the rest of the allowance for later.
  clock->Advance(seconds(1));
  EXPECT_EQ(r.Read(std::span<char>(buf).first(100)).value_or(0), 100u);
  EXPECT_NEAR(r.limiter().allowance(), 3996, 1e-6);
  ShortReader tiny("xyz");
  RateLimitedReader r2(core::Background(), tiny, 4096, clock);
  EXPECT_EQ(r2.Read(buf).value_or(99), 3u);
  EXPECT_EQ(r2.Read(buf).value_or(99), 0u);  // end of data passes through
  EXPECT_NEAR(r2.limiter().allowance(), 4093, 1e-6);
}

TEST(RateLimitedReader, HighRateSleepsAtLeastOneMillisecond) {
  auto clock = std::make_shared<core::FakeClock>();
  clock->SetAutoAdvance(true);
  EndlessReader src;
  RateLimitedReader r(core::Background(), src, 100'000'000, clock);
  std::vector<char> buf(1'000'000);
  for (int i = 0; i < 150; ++i) {  // 100 reads use up the starting second
    ASSERT_TRUE(r.Read(buf));
  }
  // One byte's time would be 10 ns; every sleep is raised to 1 ms.
  ASSERT_FALSE(clock->Sleeps().empty());
  for (auto d : clock->Sleeps()) {
    EXPECT_EQ(d, milliseconds(1));
  }
}

TEST(RateLimitedReader, CancellationEndsWait) {
  auto clock = std::make_shared<core::FakeClock>();  // never advances
  EndlessReader src;
  auto [ctx, cancel] = core::WithCancel(core::Background());
  RateLimitedReader r(ctx, src, 100, clock);
  std::vector<char> buf(1000);
  ASSERT_EQ(r.Read(buf).value_or(0), 100u);
  std::jthread canceller([&clock, cancel = cancel] {
    clock->WaitForWaiters(1);
    cancel();
  });
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(core::Is(n.error(), core::ErrCanceled));
  EXPECT_EQ(src.offered.size(), 1u);  // the source was not read again
}

TEST(RateLimiter, WaitForPushedBytes) {
  auto clock = std::make_shared<core::FakeClock>();
  clock->SetAutoAdvance(true);
  RateLimiter lim(1000, clock);
  auto start = clock->Now();
  ASSERT_FALSE(lim.Wait(core::Background(), 1000));  // the starting allowance
  EXPECT_EQ(clock->Now(), start);
  ASSERT_FALSE(lim.Wait(core::Background(), 5000));
  double secs = std::chrono::duration<double>(clock->Now() - start).count();
  EXPECT_NEAR(secs, 5.0, 0.02);
  EXPECT_EQ(lim.Allow(core::Background(), 0).value_or(9), 0u);
}

TEST(TeeReader, CountsEveryChunk) {
  auto p = NewProgress(77);
  EXPECT_EQ(p->Expected.load(), 77);
  EXPECT_NE(p->Start.load(), core::TimePoint{});
  ShortReader src(std::string(10000, 'b'));
  auto tee = TeeReader(src, p);
  std::vector<char> buf(3000);
  size_t total = 0;
  for (;;) {
    auto n = tee->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) {
      break;
    }
    total += *n;
    EXPECT_EQ(p->Downloaded.load(), static_cast<int64_t>(total));
  }
  EXPECT_EQ(total, 10000u);
}

// The one check on the real clock: the long-run rate with a generous bound.
TEST(RateLimitedReader, RealClockLongRunRate) {
  EndlessReader src;
  const int64_t rate = 1 << 20;
  RateLimitedReader r(core::Background(), src, rate, core::RealClock());
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  while (total < static_cast<size_t>(rate + rate / 2)) {  // 1 s allowance + 0.5 s paced
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    total += *n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(secs, 0.45);
  EXPECT_LE(secs, 3.0);
}

}  // namespace
}  // namespace loomcrest::download
