// The dual-stack connect race on a fake clock with a fake dialer: address
// orders, which attempt starts when, who wins and what is cancelled.
#include "internal/download/xdcc/connect_race.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace loomcrest::download {
namespace {

using namespace std::chrono_literals;

// The result holds positions in the input, not families. The first address's family leads, the two
// then take turns, and each family keeps its own order. Once one family runs out, the rest of the
// other follow: {v4, v4, v4, v6} gives 0, then 3, then 1 and 2.
TEST(InterleaveTest, FirstFamilyLeadsThenAlternate) {
  constexpr int v4 = AF_INET;
  constexpr int v6 = AF_INET6;
  struct Case {
    std::vector<int> families;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {{}, {}},
      {{v4}, {0}},
      {{v6, v6, v4, v4}, {0, 2, 1, 3}},
      {{v4, v6, v6, v6}, {0, 1, 2, 3}},
      {{v4, v4, v4, v6}, {0, 3, 1, 2}},
      {{v6, v4, v6, v4}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interleaveByFamily(c.families), c.want);
  }
}

// How an address behaves: connects or fails after `after`, or never answers.
struct Peer {
  std::string name;
  enum { kConnects, kFails, kSilent } outcome;
  // Counted from the start of this attempt, not of the race; kSilent ignores it.
  core::Duration after = 0ms;
};

struct RaceCase {
  const char* name;
  std::vector<Peer> peers;               // in the order tried
  std::vector<std::string> want_starts;  // "name@ms"
  std::string want_winner;               // "" when all fail
  core::Duration want_done_at;
  // In the order of the cancel calls. An attempt that has already failed is not listed, as with
  // the refused v6 below.
  std::vector<std::string> want_cancelled;
};

class RaceTableTest : public ::testing::TestWithParam<RaceCase> {};

// Plays the network by hand: the start hook notes when an attempt will answer, the loop hands due
// answers to Result, and Advance lets the race's own timer start the next attempt.
TEST_P(RaceTableTest, StartsWinsAndCancels) {
  const RaceCase& c = GetParam();
  auto clock = std::make_shared<core::FakeClock>();
  const auto t0 = clock->Steady();
  auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Steady() - t0).count(); };
  std::vector<std::string> starts;
  std::vector<std::string> cancelled;
  std::map<size_t, core::SteadyPoint> due;  // attempts that will answer
  std::shared_ptr<connectRace> race;
  connectRace::Hooks hooks;
  hooks.start = [&](size_t i) {
    starts.push_back(fmt::format("{}@{}", c.peers[i].name, ms()));
    if (c.peers[i].outcome != Peer::kSilent) {
      due[i] = clock->Steady() + c.peers[i].after;
    }
  };
  hooks.cancel = [&](size_t i) {
    cancelled.push_back(c.peers[i].name);
    due.erase(i);
  };
  // Runs posted work in place, so its effects are visible as soon as the posting call returns.
  hooks.post = [](const std::function<void()>& fn) { fn(); };
  race = connectRace::Make(c.peers.size(), clock, hooks);
  race->Begin();
  std::optional<int64_t> done_at;
  // 400 steps of 5 ms bound the run at 2 s of fake time; the longest case needs 750 ms. Times in
  // the table must be multiples of 5 ms, or done_at would land on the next step.
  for (int step = 0; step < 400 && !done_at; ++step) {
    // Answers due now, earliest first; each may start the next attempt.
    for (bool again = true; again && !race->Done();) {
      again = false;
      for (auto it = due.begin(); it != due.end(); ++it) {
        if (it->second <= clock->Steady()) {
          // Copy the index and erase the entry before calling Result, which can run the start and
          // cancel hooks that change due. The scan then begins afresh and also catches an attempt
          // just started with a zero delay.
          const size_t i = it->first;
          due.erase(it);
          race->Result(i, c.peers[i].outcome == Peer::kConnects);
          again = true;
          break;
        }
      }
    }
    if (race->Done()) {
      done_at = ms();
      break;
    }
    clock->Advance(5ms);
  }
  ASSERT_TRUE(done_at.has_value()) << "the race never ended";
  EXPECT_EQ(starts, c.want_starts);
  EXPECT_EQ(race->Winner() ? c.peers[*race->Winner()].name : "", c.want_winner);
  EXPECT_EQ(*done_at, std::chrono::duration_cast<std::chrono::milliseconds>(c.want_done_at).count());
  EXPECT_EQ(cancelled, c.want_cancelled);
  EXPECT_EQ(clock->Waiters(), 0U) << "no timer left behind";
}

// The next attempt starts 250 ms after the previous one, or at once when that one fails.
// Blackholed v6: v4 starts at 250, answers 10 ms later and wins at 260. Refused v6: its failure at
// 15 starts v4, which wins at 25 with nothing left to cancel.
INSTANTIATE_TEST_SUITE_P(
    Orders, RaceTableTest,
    ::testing::Values(
        RaceCase{"v4_only_connects", {{"v4", Peer::kConnects, 20ms}}, {"v4@0"}, "v4", 20ms, {}},
        RaceCase{"blackholed_v6_then_v4",
                 {{"v6", Peer::kSilent}, {"v4", Peer::kConnects, 10ms}},
                 {"v6@0", "v4@250"},
                 "v4",
                 260ms,
                 {"v6"}},
        RaceCase{"refused_v6_starts_v4_at_once",
                 {{"v6", Peer::kFails, 15ms}, {"v4", Peer::kConnects, 10ms}},
                 {"v6@0", "v4@15"},
                 "v4",
                 25ms,
                 {}},
        RaceCase{"slow_v6_still_wins_before_v4_answers",
                 {{"v6", Peer::kConnects, 300ms}, {"v4", Peer::kConnects, 100ms}},
                 {"v6@0", "v4@250"},
                 "v6",
                 300ms,
                 {"v4"}},
        RaceCase{"three_silent_then_one",
                 {{"v6a", Peer::kSilent}, {"v4a", Peer::kSilent}, {"v6b", Peer::kSilent}, {"v4b", Peer::kConnects}},
                 {"v6a@0", "v4a@250", "v6b@500", "v4b@750"},
                 "v4b",
                 750ms,
                 {"v6a", "v4a", "v6b"}},
        RaceCase{"all_fail", {{"v6", Peer::kFails, 5ms}, {"v4", Peer::kFails, 5ms}}, {"v6@0", "v4@5"}, "", 10ms, {}},
        RaceCase{"none", {}, {}, "", 0ms, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectRaceTest, AbortCancelsWhatRunsAndStopsTheTimer) {
  auto clock = std::make_shared<core::FakeClock>();
  std::vector<size_t> started;
  std::vector<size_t> cancelled;
  connectRace::Hooks hooks{[&](size_t i) { started.push_back(i); }, [&](size_t i) { cancelled.push_back(i); },
                           [](const std::function<void()>& fn) { fn(); }};
  auto race = connectRace::Make(3, clock, hooks);
  race->Begin();
  clock->Advance(250ms);
  race->Abort();
  // Attempt 1 started at 250 ms and attempt 2 would be due at 500. The extra second runs past
  // that, so a timer that outlived Abort would add a third entry to started.
  clock->Advance(1s);
  EXPECT_EQ(started, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(cancelled, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(race->Done());
  EXPECT_FALSE(race->Winner());
}

}  // namespace
}  // namespace loomcrest::download
