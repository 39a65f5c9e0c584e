// The planning logic of the demo service: pairing codes, clients and their
// credentials, runtime settings, the job queue with leases, de-duplication
// claims and completion records. Transport-free: every operation takes the
// decoded request and returns the status and JSON body to answer with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/clock.h"

namespace loomcrest::demo {

using OJson = nlohmann::ordered_json;

// One answer: HTTP status and JSON body.
struct Reply {
  int status = 200;
  OJson body = OJson::object();
};

// The service's error body: {"error": code, "message": text}.
Reply ErrorReply(int status, std::string_view code, std::string_view message);

// The settings a client gets from GET /api/client/v1/config.
struct RuntimeSettings {
  int64_t poll_interval_sec = 5;
  int64_t max_parallel_downloads = 1;
  int64_t bandwidth_limit_kib_per_sec = 0;
  int64_t heartbeat_interval_sec = 5;
  int64_t heartbeat_extend_sec = 60;
  int64_t dedupe_claim_ttl_sec = 600;
};

struct PlannerOptions {
  core::Duration code_ttl = std::chrono::minutes(10);
  int64_t poll_after_seconds = 2;
  // Lease granted at lease time; heartbeats extend it by what they ask for.
  core::Duration lease = std::chrono::minutes(2);
  // Retry hint given with an empty lease answer.
  int64_t idle_retry_after_seconds = 5;
  // Approve every pairing code at its first poll.
  bool auto_approve = false;
  RuntimeSettings settings;
};

// What the pairing page shows about a code.
struct PairingInfo {
  std::string code;
  std::string client_name;
  std::string platform;
  std::string arch;
  std::string version;
  std::string state;  // "pending", "approved", "rejected", "expired"
  std::string expires_at;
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
  struct Pairing;
  struct Client;
  struct Attempt;
  struct Job;
  struct Claim;

  std::string NowText();
  Reply DecideLocked(Pairing& p, bool approve);
  core::TimePoint Now() { return clock_->Now(); }
  void ChangedLocked();
  void ExpireLocked();
  Job* FindJobLocked(const std::string& id);
  Attempt* FindAttemptLocked(const std::string& id);
  // Checks that the attempt exists for this client and job; sets *refusal otherwise.
  Attempt* OwnAttemptLocked(const std::string& client_id, const std::string& job_id, const std::string& attempt_id,
                            Reply* refusal);
  Claim* ClaimOfJobLocked(const std::string& job_id);
  OJson SettingsJsonLocked(const Client& c);
  OJson JobJsonLocked(const Job& j);
  void RecordCompletionLocked(const std::string& client_id, const std::string& job_id, const OJson& body, int status,
                              std::string_view outcome);

  std::shared_ptr<core::Clock> clock_;
  PlannerOptions options_;

  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t version_ = 0;
  uint64_t next_job_ = 1;
  uint64_t next_attempt_ = 1;
  uint64_t next_claim_ = 1;
  std::map<std::string, std::unique_ptr<Pairing>> pairings_;  // by pairing id
  std::map<std::string, std::unique_ptr<Client>> clients_;    // by client id
  std::vector<std::unique_ptr<Job>> jobs_;                    // queue order
  std::map<std::string, std::unique_ptr<Attempt>> attempts_;  // by attempt id
  std::map<std::string, std::unique_ptr<Claim>> claims_;      // by dedupe key
  OJson completions_ = OJson::array();
};

// Random identifiers from the system's secure random source.
std::string NewUUID();
std::string NewToken();
std::string NewPairingCode();
// Hex SHA-256.
std::string Sha256Hex(std::string_view data);

}  // namespace loomcrest::demo
