/*
 * Feeds a connectionPolicy made-up samples of a download and checks whether it adds connections,
 * retires some or holds. Each case is a timeline of ticks; the loop turns their rates into running
 * totals of bytes and waiting time, because a policySample carries sums since the start and not
 * rates. The policy remembers earlier samples, so ticks must run in order of time on one object
 * per case. At the end the target count and the stated reason are compared.
 */
#include "internal/download/http/connection_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/download/http/span_plan.h"

namespace loomcrest::download {
namespace {

using std::chrono::milliseconds;
constexpr int64_t M = int64_t{1} << 20;

// One sample: at ms since the start, at rate MiB/s per live connection since
// the last sample (or the whole download's rate with shared set), live connections.
struct tick {
  int ms;
  double rate;
  int live;
  policyDecision want;
  double waited_share = 0;  // of the interval, per connection, waiting for the limit
  bool refused = false;     // the server refused a connection before this sample
};

struct policyCase {
  std::string name;
  int most;
  bool shared;  // rate is the total, however many connections
  std::vector<tick> ticks;
  int target_after;
  std::string why_after;
  // 1 GiB, so that what is left plays no part except in the last case, which sets it to 1 MiB.
  int64_t left = 1024 * M;
};

constexpr policyDecision hold{};
constexpr policyDecision add(int n) { return {policyStep::add, n}; }
constexpr policyDecision retire(int n) { return {policyStep::retire, n}; }

// (rates seen, limit, events) -> decisions.
TEST(ConnectionPolicy, DecisionsFollowTheTable) {
  // In the "short of a quarter" case two connections at 22 give 44 after 40 from one: a gain of 4
  // where a linear one would be 40. In the slow case 2 MiB have come by 1000 ms and the policy
  // holds; at 2100 ms it is 4.2 MiB and it adds.
  const std::vector<policyCase> cases = {
      {"per-connection cap: doubles up to the most",
       4,
       false,
       {{0, 64, 1, hold},
        {100, 64, 1, add(1)},
        {150, 64, 1, hold},
        {200, 64, 2, hold},
        {300, 64, 2, add(2)},
        {450, 64, 4, hold},
        {600, 64, 4, hold}},
       4,
       ""},
      {"a shared cap: one connection more, then back",
       16,
       true,
       {{0, 100, 1, hold},
        {150, 100, 1, add(1)},
        {200, 100, 2, hold},
        {350, 100, 2, hold},
        {500, 100, 2, retire(1)},
        {700, 100, 1, hold}},
       1,
       "another connection did not raise the rate"},
      {"a gain short of a quarter of the linear one is retired",
       8,
       false,
       {{0, 40, 1, hold}, {150, 40, 1, add(1)}, {200, 22, 2, hold}, {400, 22, 2, hold}, {600, 22, 2, retire(1)}},
       1,
       "another connection did not raise the rate"},
      {"one window without gain is not enough to retire",
       4,
       false,
       {{0, 64, 1, hold}, {150, 64, 1, add(1)}, {200, 30, 2, hold}, {350, 30, 2, hold}, {500, 64, 2, add(2)}},
       4,
       ""},
      {"a window holds enough bytes: a slow or bursty server waits longer",
       4,
       false,
       {{0, 2, 1, hold}, {150, 2, 1, hold}, {1000, 2, 1, hold}, {2100, 2, 1, add(1)}},
       2,
       ""},
      {"new connections count only once all receive",
       4,
       false,
       {{0, 64, 1, hold}, {150, 64, 1, add(1)}, {300, 64, 1, hold}, {450, 64, 1, hold}, {500, 64, 2, hold}},
       2,
       ""},
      {"the bandwidth limit holds: nothing added while it does",
       4,
       false,
       {{0, 40, 1, hold}, {150, 40, 1, hold, 0.5}, {300, 40, 1, hold, 0.5}, {450, 40, 1, add(1)}},
       2,
       ""},
      {"a refusal ends the adding",
       4,
       false,
       {{0, 64, 1, hold}, {150, 64, 1, add(1)}, {200, 64, 2, hold}, {400, 64, 2, hold, 0, true}},
       2,
       ""},
      {"one allowed: nothing to decide", 1, false, {{0, 64, 1, hold}, {150, 64, 1, hold}}, 1, ""},
      {"too little left", 4, false, {{0, 64, 1, hold}, {150, 64, 1, hold}}, 1, "too little left to share", M},
  };
  for (const policyCase& c : cases) {
    SCOPED_TRACE(c.name);
    connectionPolicy policy(c.most);
    policySample s;
    s.left = c.left;
    int last_ms = 0;
    for (const tick& t : c.ticks) {
      SCOPED_TRACE(t.ms);
      // The first tick is at 0 ms, so its interval is empty and it only sets the starting point.
      const double seconds = (t.ms - last_ms) / 1000.0;
      // 64 per connection with 2 live is 128 MiB/s in total; from 200 to 300 ms that adds 12.8
      // MiB.
      const double rate = c.shared ? t.rate : t.rate * t.live;
      s.received += static_cast<int64_t>(rate * static_cast<double>(M) * seconds);
      // Waiting is summed over the connections: a share of 0.5 in 150 ms with one live adds 75 ms.
      s.waited +=
          std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(t.waited_share * seconds * t.live));
      s.now = core::SteadyPoint{} + milliseconds(t.ms);
      s.live = t.live;
      last_ms = t.ms;
      // Told before Next, so that the decision for this same sample already takes the refusal into
      // account.
      if (t.refused) {
        policy.Refused();
      }
      EXPECT_EQ(policy.Next(s), t.want);
    }
    EXPECT_EQ(policy.Target(), c.target_after);
    EXPECT_EQ(policy.Why(), c.why_after);
  }
}

}  // namespace
}  // namespace loomcrest::download
