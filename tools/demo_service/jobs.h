// The job queue and the attempts at its jobs. A job is queued, leased under
// one open attempt, done once an attempt reports, or canceled by the admin. An
// attempt is open until it reports (completed), outlives its lease (expired)
// or is given up for a newer one (superseded); releasing an open attempt puts
// its job back in the queue. Not locked: the planner holds its lock around
// every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "tools/demo_service/checksums.h"
#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

enum class JobState { kQueued, kLeased, kDone, kCanceled };
enum class AttemptState { kOpen, kCompleted, kExpired, kSuperseded };

// "queued", "leased", "done", "canceled".
std::string_view StateText(JobState s);
// "open", "completed", "expired", "superseded".
std::string_view StateText(AttemptState s);

struct Attempt {
  std::string id;
  std::string job_id;
  std::string client_id;
  AttemptState state = AttemptState::kOpen;
  std::string leased_at;
  core::TimePoint expires;
  int64_t heartbeats = 0;
  OJson last_progress;
  ChecksumCheck checksum = ChecksumCheck::kNone;  // of its SUCCESS report
};

// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json's destructor can throw as far as it can see
struct Job {
  size_t seq = 0;  // position in the queue
  std::string id;
  std::string type;
  OJson payload;
  JobState state = JobState::kQueued;
  std::string created_at;
  std::string canceled_at;
  std::string completed_at;
  std::string current_attempt;
  std::vector<std::string> attempts;
  OJson result;
  int64_t retries = 0;                            // retryable reports that queued it again
  ChecksumCheck checksum = ChecksumCheck::kNone;  // of the report kept as result
};

class Jobs {
 public:
  // changed is called on every change of state.
  explicit Jobs(std::function<void()> changed) : changed_(std::move(changed)) {}

  // Adds {"job_id"?, "type"?, "payload": {...}}; answers 201 with the job.
  Reply Add(const nlohmann::json& job, const std::string& now_text);
  Job* Find(const std::string& id);
  Reply Cancel(const std::string& id, const std::string& now_text);
  // Queues the job again, whatever its state, dropping its result.
  Reply Requeue(const std::string& id);

  // Hands out the first queued job under a new attempt lasting `lease`.
  // A client works one job at a time: what it held is released first.
  // A client that leases while it holds max_parallel open attempts has lost
  // them (it restarted): they are superseded and their jobs queued again.
  Reply Lease(const std::string& client_id, core::TimePoint now, core::Duration lease, int64_t idle_retry_seconds,
              int64_t max_parallel = 1);
  // Open attempts past their lease expire.
  void Expire(core::TimePoint now);
  // Releases every open attempt of the client (superseded).
  void ReleaseOpenAttemptsOf(const std::string& client_id);

  // The client's attempt at this job; sets *refusal when there is none.
  Attempt* OwnAttempt(const std::string& client_id, const std::string& job_id, const std::string& attempt_id,
                      Reply* refusal);
  // A heartbeat: the lease runs until `until`.
  void Extend(Attempt& a, core::TimePoint until, const OJson* progress);
  // The attempt reported: it is completed and the job, unless canceled, done,
  // or queued again (with the report kept as its result) when `again`. The
  // sha256 a SUCCESS reports is checked against the one the job asked for.
  void Complete(Attempt& a, const OJson& result, const std::string& now_text, bool again = false);

  OJson Json() const;

 private:
  // The one way an open attempt ends other than by its report.
  void Release(Attempt& a, AttemptState why);
  Attempt* FindAttempt(const std::string& id);
  const Attempt* FindAttempt(const std::string& id) const;
  OJson JobJson(const Job& j) const;
  // Every change of a job's state goes through here, so the queue index stays true.
  void SetState(Job& j, JobState s);
  // Likewise every attempt that ends, for the index of the open ones.
  void CloseAttempt(Attempt& a, AttemptState s);

  std::function<void()> changed_;
  uint64_t next_job_ = 1;
  uint64_t next_attempt_ = 1;
  // Indexes keep each request's cost flat however many jobs were added.
  std::vector<std::unique_ptr<Job>> jobs_;                    // queue order
  std::unordered_map<std::string, Job*> by_id_;               // by job id
  std::set<size_t> queued_;                                   // seq of the queued jobs
  std::map<std::string, std::unique_ptr<Attempt>> attempts_;  // by attempt id
  std::set<std::string> open_;                                // ids of the open attempts
};

}  // namespace loomcrest::demo
