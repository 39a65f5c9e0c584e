// The planning logic of the demo service behind one lock: pairing codes,
// clients and their credentials and settings, the job queue with its
// attempts, and de-duplication claims, each a state machine of its own, plus
// the record of completion reports. Transport-free: every operation takes the
// decoded request and returns the status and JSON body to answer with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"
#include "tools/demo_service/claims.h"
#include "tools/demo_service/clients.h"
#include "tools/demo_service/ids.h"
#include "tools/demo_service/jobs.h"
#include "tools/demo_service/pairings.h"
#include "tools/demo_service/wire.h"

namespace loomcrest::demo {

struct PlannerOptions {
  core::Duration code_ttl = std::chrono::minutes(10);
  int64_t poll_after_seconds = 2;
  // Lease granted at lease time; heartbeats extend it by what they ask for.
  core::Duration lease = std::chrono::minutes(2);
  // Retry hint given with an empty lease answer.
  int64_t idle_retry_after_seconds = 5;
  // Approve every pairing code at its first poll.
  bool auto_approve = false;
  // A job reported "RETRYABLE_ERROR" is queued again up to this many times,
  // as a planning service re-plans it; 0: every report is final.
  int64_t retries = 0;
  RuntimeSettings settings;
};

class Planner {
 public:
  Planner(std::shared_ptr<core::Clock> clock, PlannerOptions options);
  ~Planner();
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  // --- client endpoints (the body is the decoded request JSON) ---
  Reply RegisterStart(const nlohmann::json& body);
  Reply RegisterPoll(const nlohmann::json& body);
  // The client id for an Authorization header value, or the 403 answer.
  std::optional<std::string> Authenticate(std::string_view authorization, Reply* refusal);
  Reply GetConfig(const std::string& client_id);
  Reply Lease(const std::string& client_id, const nlohmann::json& body);
  Reply DedupeClaim(const std::string& client_id, const nlohmann::json& body);
  Reply Heartbeat(const std::string& client_id, const std::string& job_id, const nlohmann::json& body);
  Reply Complete(const std::string& client_id, const std::string& job_id, const nlohmann::json& body);

  // --- administration ---
  // Adds one job {"job_id"?, "type"?, "payload": {...}}; answers 201 with the job.
  Reply AddJob(const nlohmann::json& job);
  Reply CancelJob(const std::string& job_id);
  Reply RequeueJob(const std::string& job_id);
  Reply RevokeClient(const std::string& client_id);
  // Merges the given settings keys into the client's settings; "null" body
  // removes them (the config endpoint then answers 404).
  Reply SetClientSettings(const std::string& client_id, const nlohmann::json& body);
  Reply DecidePairing(std::string_view code, bool approve);
  std::optional<PairingInfo> FindPairing(std::string_view code);

  // Everything the service knows, without secrets.
  OJson Snapshot();
  // Completion reports in arrival order (accepted and refused).
  OJson Completions();

  // Bumped on every change; WaitForChange blocks until it moves past seen.
  uint64_t Version();
  // Counts an outside event (such as a recorded request) as a change.
  void Notify();
  bool WaitForChange(uint64_t seen, std::chrono::milliseconds timeout);

 private:
  core::TimePoint Now() { return clock_->Now(); }
  std::string NowText() { return TimeText(Now()); }
  void ChangedLocked();
  Reply DecideLocked(Pairing& p, bool approve);
  Reply CompleteLocked(const std::string& client_id, const std::string& job_id, const std::string& attempt_id,
                       const OJson& request, const std::string& status);
  void RecordCompletionLocked(const std::string& client_id, const std::string& job_id, const OJson& body, int status,
                              std::string_view outcome);

  std::shared_ptr<core::Clock> clock_;
  PlannerOptions options_;

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t version_ = 0;
  Pairings pairings_;
  Clients clients_;
  Jobs jobs_;
  Claims claims_;
  OJson completions_ = OJson::array();
};

}  // namespace loomcrest::demo
