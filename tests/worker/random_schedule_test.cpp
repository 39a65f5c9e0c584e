// The worker's promises under random faults and stops, seed after seed
// (random_schedule.h). A failure prints its seed; LOOMCREST_SEED=<seed>
// replays just that one. LOOMCREST_SCHEDULE_SEEDS and LOOMCREST_SCHEDULE_FIRST
// choose another range (bench/schedule/run.sh runs 2,000 seeds).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/worker/random_schedule.h"

namespace loomcrest::worker::schedule {
namespace {

// Runs one schedule per seed over a range and turns each seed with broken promises into a test
// failure of its own, so a bad seed does not hide the ones after it. The range is taken from the
// environment, with seeds 1 to 30 as the fallback, and a single named seed wins over a range.
// Leases, reports, faults and the seeds per parallel limit are summed along the way and printed at
// the end, which shows how much a passing run really exercised.
constexpr uint64_t kDefaultSeeds = 30;

// An unset or empty variable gives the fallback. strtoull stops at the first character that is no
// digit, so "12x" gives 12, and text without leading digits gives 0 instead of the fallback.
uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(RandomSchedule, EveryPromiseHoldsOnEverySeed) {
  uint64_t first = EnvNumber("LOOMCREST_SCHEDULE_FIRST", 1);
  uint64_t count = EnvNumber("LOOMCREST_SCHEDULE_SEEDS", kDefaultSeeds);
  // Read after the range so that it overrides both values. A variable that is set but empty still
  // enters here and replays seed 1.
  if (std::getenv("LOOMCREST_SEED") != nullptr) {
    first = EnvNumber("LOOMCREST_SEED", 1);
    count = 1;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t failing = 0;
  uint64_t broken = 0;
  int64_t attempts = 0;
  int64_t reports = 0;
  int64_t faults = 0;
  std::map<int, int> per_limit;
  std::chrono::milliseconds slowest{};
  // The end is exclusive: first 5 and count 3 run seeds 5, 6 and 7.
  for (uint64_t seed = first; seed < first + count; ++seed) {
    const ScheduleResult r = RunSchedule(seed);
    attempts += r.Attempts;
    reports += r.Reports;
    faults += r.Faults;
    ++per_limit[r.Parallel];
    slowest = std::max(slowest, r.Wall);
    if (std::getenv("LOOMCREST_SCHEDULE_VERBOSE") != nullptr) {
      std::printf("seed %llu N=%d attempts=%d reports=%d faults=%d wall=%lld ms: %s\n",
                  static_cast<unsigned long long>(seed), r.Parallel, r.Attempts, r.Reports, r.Faults,
                  static_cast<long long>(r.Wall.count()), r.Setup.c_str());
      for (const std::string& line : r.LogTail) {
        std::printf("    %s\n", line.c_str());
      }
    }
    if (!r.Broken.empty()) {
      ++failing;
      broken += r.Broken.size();
      // ADD_FAILURE does not leave the test, so the loop goes on with the next seed.
      ADD_FAILURE() << Describe(r);
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string limits;
  // The map is ordered by limit, so four seeds at limit 1 and three at limit 2 print as " 1:4
  // 2:3".
  for (const auto& [n, seeds] : per_limit) {
    limits += " " + std::to_string(n) + ":" + std::to_string(seeds);
  }
  std::printf(
      "random schedule: seeds %llu-%llu, %llu failing, %llu broken promises; %lld attempts leased, %lld reports "
      "accepted, %lld faults injected; seeds per limit%s; wall %.1f s (slowest seed %lld ms)\n",
      static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + count - 1),
      static_cast<unsigned long long>(failing), static_cast<unsigned long long>(broken),
      static_cast<long long>(attempts), static_cast<long long>(reports), static_cast<long long>(faults), limits.c_str(),
      wall, static_cast<long long>(slowest.count()));
}

}  // namespace
}  // namespace loomcrest::worker::schedule
