/*
 * Checks the retry delays of Backoff, which double from Initial up to Max and are then scaled by a
 * jitter factor taken from Rand. Two tests fix Rand to compare exact delays; the third keeps the
 * default source and checks a range.
 */
#include "internal/worker/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace loomcrest::worker {
namespace {

using namespace std::chrono_literals;

TEST(BackoffTest, UndisturbedSeriesDoublesToMaxAndResets) {
  Backoff b;
  b.Rand = [] { return 0.5; };  // factor 1.0
  const std::vector<core::Duration> want = {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(b.Next(), want[i]) << "step " << i;
  }
  EXPECT_EQ(b.Initial, 500ms);
  EXPECT_EQ(b.Max, 30s);
  b.Reset();
  EXPECT_EQ(b.Delay, 0ns);
  EXPECT_EQ(b.Next(), 500ms);
}

TEST(BackoffTest, JitterStaysWithinTwentyPercent) {
  struct Case {
    double r;
    core::Duration want;
  };
  // The factor is 0.8 + 0.4 * r, so 0.25 gives 0.9 and turns 500ms into 450ms.
  const Case cases[] = {
      {0.0, 400ms},                                // lower bound 80 %
      {0.25, 450ms}, {0.75, 550ms}, {1.0, 500ms},  // out of range: treated as the middle
      {-3.0, 500ms},
  };
  for (const auto& c : cases) {
    Backoff b;
    b.Rand = [r = c.r] { return r; };
    EXPECT_EQ(b.Next(), c.want) << "r=" << c.r;
  }
}

TEST(BackoffTest, CustomBoundsAndDefaultRandomSource) {
  Backoff b;
  b.Initial = 100ms;
  b.Max = 250ms;
  for (int i = 0; i < 50; ++i) {
    core::Duration d = b.Next();
    // Read after Next, when Delay holds the step before jitter: 100ms, 200ms, then 250ms.
    core::Duration base = b.Delay;
    EXPECT_GE(d, base * 8 / 10);
    EXPECT_LT(d, base * 12 / 10);
  }
  EXPECT_EQ(b.Delay, 250ms);
}

}  // namespace
}  // namespace loomcrest::worker
