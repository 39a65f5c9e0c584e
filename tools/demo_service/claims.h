// De-duplication claims, one per key. A claim is active while its job runs
// (until it expires), succeeded once that job reported success (later claimers
// of the key are served its result), or released by any other report. Not
// locked: the planner holds its lock around every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/core/clock.h"
#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

enum class ClaimState { kActive, kSucceeded, kReleased };

// "active", "succeeded", "released".
std::string_view StateText(ClaimState s);

struct Claim {
  std::string id;
  std::string key;
  std::string job_id;
  std::string attempt_id;
  std::string client_id;
  ClaimState state = ClaimState::kActive;
  core::TimePoint expires;
  OJson result;  // {"status", "data"?} of the succeeded job
};

// Who asks for a claim: an open attempt at a job.
struct Claimer {
  std::string job_id;
  std::string attempt_id;
  std::string client_id;
};

class Claims {
 public:
  // changed is called on every new or renewed claim.
  explicit Claims(std::function<void()> changed) : changed_(std::move(changed)) {}

  // The dedupe/claim answer: CLAIMED for `ttl`, unless the key succeeded
  // (ALREADY_SUCCEEDED) or another job holds an unexpired claim (IN_PROGRESS).
  Reply Take(const std::string& key, const Claimer& by, core::Duration ttl, core::TimePoint now);
  // A heartbeat of the job keeps its active claim alive at least until `until`.
  void Extend(const std::string& job_id, core::TimePoint until);
  // The job reported: a success keeps its result for later claimers, anything
  // else frees the key.
  void Settle(const std::string& job_id, std::string_view status, const OJson& result);

  OJson Json() const;

 private:
  Claim* ActiveOfJob(const std::string& job_id);

  std::function<void()> changed_;
  uint64_t next_claim_ = 1;
  std::map<std::string, std::unique_ptr<Claim>> by_key_;
  // The keys each job took; an entry may be stale, so lookups check the claim.
  std::unordered_map<std::string, std::set<std::string>> keys_of_job_;
};

}  // namespace loomcrest::demo
