// The worker's timers as plain logic on a driven clock: the settings refresh
// schedule with its back-off, and the full-disk hold.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/worker/periodic.h"
#include "internal/worker/space_hold.h"

namespace loomcrest::worker {
namespace {

using namespace std::chrono_literals;

// Each attempt's result, and the wait until the next one.
TEST(Periodic, BacksOffFromTheAttemptAndResetsOnSuccess) {
  struct Step {
    bool ok;
    core::Duration wait;
  };
  const std::vector<Step> steps = {
      {true, 30s},   {false, 30s},  {false, 60s}, {false, 120s}, {false, 240s},
      {false, 5min}, {false, 5min}, {true, 30s},  {false, 30s},
  };
  Periodic p(30s, 5min);
  core::SteadyPoint now{};
  EXPECT_TRUE(p.Due(now));  // the first is due at once
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(p.Due(now));
    if (steps[i].ok) {
      p.Succeeded(now);
    } else {
      p.Failed(now);
    }
    EXPECT_EQ(p.Wait(), steps[i].wait);
    EXPECT_EQ(p.Next(), now + steps[i].wait);
    EXPECT_FALSE(p.Due(now + steps[i].wait - 1ms));  // never due again at once
    now += steps[i].wait;
  }
  EXPECT_EQ(p.Failures(), 1);
}

// The hold after a download ran out of space: how long the poll loop waits.
TEST(SpaceHold, WaitsUntilSpaceIsFreedOrTheHoldPasses) {
  struct Case {
    const char* name;
    int holds;              // downloads out of space, one after another
    bool finished_between;  // a download finished before the last one
    int freed_after_polls;  // 0: never
    core::Duration want;    // the last wait
  } cases[] = {
      {"first hold", 1, false, 0, 30s},
      {"second doubles", 2, false, 0, 60s},
      {"capped at ten minutes", 7, false, 0, 10min},
      {"a finished download resets", 2, true, 0, 30s},
      {"freed space ends it at the fourth look", 1, false, 3, 8s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<core::FakeClock>();
    clock->SetAutoAdvance(true);
    int polls = 0;
    auto free_space = [&](const std::string&) -> core::Result<int64_t> {
      const bool freed = c.freed_after_polls > 0 && polls++ > c.freed_after_polls;
      return freed ? kSpaceFreed : int64_t{0};
    };
    SpaceHold hold("/downloads", free_space, clock);
    EXPECT_TRUE(hold.Wait(core::Background()));  // nothing to hold
    core::Duration last{};
    for (int i = 0; i < c.holds; ++i) {
      if (c.finished_between && i == c.holds - 1) {
        hold.Finished();
      }
      hold.OutOfSpace();
      polls = 0;
      const core::SteadyPoint start = clock->Steady();
      ASSERT_TRUE(hold.Wait(core::Background()));
      last = clock->Steady() - start;
    }
    EXPECT_EQ(last, c.want);
  }
}

TEST(SpaceHold, AStopEndsTheHold) {
  auto clock = std::make_shared<core::FakeClock>();
  SpaceHold hold(
      "/downloads", [](const std::string&) -> core::Result<int64_t> { return int64_t{0}; }, clock);
  hold.OutOfSpace();
  auto [ctx, cancel] = core::WithCancel(core::Background());
  auto waited = std::async(std::launch::async, [&hold, ctx = ctx] { return hold.Wait(ctx); });
  ASSERT_TRUE(clock->WaitForWaiters(1));
  cancel();
  EXPECT_FALSE(waited.get());
}

}  // namespace
}  // namespace loomcrest::worker
