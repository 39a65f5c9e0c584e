// A randomised schedule for the worker: one seed picks the parallel limit
// (1 to 8), the jobs (several writing to the same file name with different
// bytes), the faults of the planning service and of the file source (503
// answers, transfers cut short, jobs cancelled by the service, settings
// outages, random delays) and a stop (pause, shutdown or revocation) at a
// random moment. The real Runner and HTTP engine run against two fake
// servers on a fake clock that the driver moves on; afterwards the promises
// are checked:
//   - every leased attempt got exactly one accepted report (at most one after
//     a revocation);
//   - no two jobs wrote one destination at once;
//   - a finished file is never replaced;
//   - every downloaded file has its job's bytes when its SUCCESS arrives;
//   - settings requests keep their back-off, failed leases theirs.
//
// Each fault is a function of the seed and of what it hits (the n-th request
// of an attempt, of an endpoint), not of the order in which threads reach
// the fakes, so a replayed seed injects the same faults.
//
//   ScheduleResult r = RunSchedule(42);
//   if (!r.Broken.empty()) std::cerr << Describe(r);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace loomcrest::worker::schedule {

struct ScheduleResult {
  uint64_t Seed = 0;
  int Parallel = 0;                 // max_parallel_downloads of the run
  std::string Setup;                // the seed's choices, one line
  std::vector<std::string> Broken;  // one line per broken promise
  int Attempts = 0;                 // leases the worker received
  int Reports = 0;                  // reports the fake accepted
  int Faults = 0;                   // faults injected
  std::chrono::milliseconds Wall{};
  std::vector<std::string> LogTail;  // the worker's last log lines, kept when something broke
};

// Runs one seed to its end. Never throws; what went wrong is in Broken.
ScheduleResult RunSchedule(uint64_t seed);

// The result as text for a failure message: seed, limit, setup, each broken
// promise, the log tail, and how to replay it.
std::string Describe(const ScheduleResult& r);

}  // namespace loomcrest::worker::schedule
