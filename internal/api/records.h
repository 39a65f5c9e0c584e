// The wire records of the service API with their exact JSON forms: the job
// protocol, the pairing exchange and the service's error body.
//
// Wire rules: records the client writes keep their keys in declared order,
// free-form maps are written with keys in byte order, <, > and & are escaped,
// and request bodies end with one line feed. Records the client reads ignore
// unknown keys, match keys without regard to letter case, leave missing or
// null keys at their zero value and fail on a present value of the wrong type
// or a timestamp that is not RFC 3339.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/timefmt.h"

namespace loomcrest::api {

using core::json::Json;
using core::json::OJson;

// ---------------------------------------------------------------------------
// Bodies and the error body

// A response body that holds no JSON value at all ("EOF").
extern const core::Error ErrEndOfInput;
// Decodes the one JSON value at the start of body (trailing bytes are not
// read). An empty body gives ErrEndOfInput; nesting deeper than
// core::json::kMaxDepth fails.
core::Result<Json> DecodeBody(std::string_view body);

// The service's error body, read on every failure status.
struct APIErrorResponse {
  std::string Error;                     // "error": machine-readable code
  std::optional<core::Time> CanceledAt;  // "canceled_at": set when the job was canceled
};
// "{<code> <canceled-at>}"; an absent time prints as "<nil>".
std::string FormatAPIError(const APIErrorResponse& r);

// ---------------------------------------------------------------------------
// Records the client writes. ToJSON gives the exact key order; Body adds the
// trailing line feed of a request body.

struct QualityInfo {
  std::string Selected;   // "selected", omitted when empty
  std::string Requested;  // "requested", omitted when empty
};

struct LeaseRequest {
  std::string ClientID;  // "client_id"
};

struct DedupeClaimRequest {
  std::string ClientID;        // "client_id" (replaced by the Client's id when sent)
  std::string JobID;           // "job_id"
  std::string AttemptID;       // "attempt_id"
  std::string DedupeKey;       // "dedupe_key"
  int64_t TTLSeconds = 0;      // "ttl_seconds"
  QualityInfo Quality;         // "quality", always an object
  Json Meta = Json::object();  // "meta", text keys to any value, omitted when empty
};

struct ProgressInfo {
  std::string Phase;                  // "phase": "downloading" or "starting"
  int64_t Pct = 0;                    // "pct"
  std::optional<int64_t> BytesDone;   // "bytes_done", omitted when absent
  std::optional<int64_t> BytesTotal;  // "bytes_total", omitted when absent
  std::optional<int64_t> SpeedBps;    // "speed_bps", omitted when absent
};

struct HeartbeatRequest {
  std::string ClientID;                  // "client_id" (replaced when sent)
  std::string AttemptID;                 // "attempt_id"
  int64_t ExtendSeconds = 0;             // "extend_seconds"
  std::optional<ProgressInfo> Progress;  // "progress", omitted when absent
  std::string DedupeKey;                 // "dedupe_key", omitted when empty
};

// Also read inside DedupeClaimResponse.
struct CompleteResult {
  std::string Status;          // "status"
  std::string Error;           // "error", omitted when empty
  Json Data = Json::object();  // "data", omitted when empty
};

struct CompleteRequest {
  std::string ClientID;   // "client_id" (replaced when sent)
  std::string AttemptID;  // "attempt_id"
  CompleteResult Result;  // "result"
};

// Pairing: every key always written.
struct RegisterStartRequest {
  std::string ClientName;  // "client_name"
  std::string Platform;    // "platform"
  std::string Arch;        // "arch"
  std::string Version;     // "version"
};

struct RegisterPollRequest {
  std::string PairingID;  // "pairing_id"
};

OJson ToJSON(const QualityInfo& v);
OJson ToJSON(const LeaseRequest& v);
OJson ToJSON(const DedupeClaimRequest& v);
OJson ToJSON(const ProgressInfo& v);
OJson ToJSON(const HeartbeatRequest& v);
OJson ToJSON(const CompleteResult& v);
OJson ToJSON(const CompleteRequest& v);
OJson ToJSON(const RegisterStartRequest& v);
OJson ToJSON(const RegisterPollRequest& v);

// The request body bytes: compact JSON, HTML-safe escapes, one trailing "\n".
template <class T>
std::string Body(const T& v) {
  return core::json::Encode(ToJSON(v)) + "\n";
}

// ---------------------------------------------------------------------------
// Records the client reads. ReadJSON fills *out from a decoded JSON value and
// returns the first failure.

struct Lease {
  std::string AttemptID;  // "attempt_id"
  core::Time ExpiresAt;   // "expires_at"
};

struct QueryInfo {
  std::string Name;     // "name"
  std::string QueryID;  // "query_id"
};

struct DedupeInfo {
  std::string DedupeKey;  // "dedupe_key"
};

struct CounterInfo {
  std::string Value;    // "value"
  int64_t Numeric = 0;  // "numeric"
  int64_t Pad = 0;      // "pad"
  int64_t Step = 0;     // "step"
};

struct EffectiveSearch {
  std::optional<CounterInfo> Counter;  // "counter"
};

struct Candidate {
  std::string Title;        // "title"
  std::string CandidateID;  // "candidate_id"
};

// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json's destructor can throw as far as it can see
struct IRCXDCCInfo {
  std::string Host;                               // "host"
  int64_t Port = 0;                               // "port"
  bool TLS = false;                               // "tls"
  std::string Network;                            // "network"
  std::string Channel;                            // "channel"
  std::string Bot;                                // "bot"
  Json Package;                                   // "package": any JSON value (number or text), null when absent
  std::string Filename;                           // "filename"
  std::vector<std::string> PrerequisiteChannels;  // "prerequisite_channels"
  Json VerifyCRC32;                               // "verify_crc32": any JSON value, null when absent
};

struct InstructionOutput {
  std::string Dir;               // "dir"
  std::string FilenameVideo;     // "filename_video"
  std::string FilenameSubtitle;  // "filename_subtitle"
};

// NOLINTNEXTLINE(bugprone-exception-escape): nlohmann::json's destructor can throw as far as it can see
struct DownloadInstruction {
  std::string Mode;                         // "mode": "single", "xdcc", empty means single
  QualityInfo Quality;                      // "quality"
  std::string Provider;                     // "provider"
  std::string GroupKey;                     // "group_key"
  std::string VideoURL;                     // "video_url"
  std::string SubtitleURL;                  // "subtitle_url"
  int64_t ExpectedSize = 0;                 // "expected_size"
  std::optional<IRCXDCCInfo> IRC;           // "irc"
  std::string DedupeKey;                    // "dedupe_key"
  std::string WebsiteURL;                   // "website_url"
  std::string CandidateID;                  // "candidate_id"
  std::optional<InstructionOutput> Output;  // "output"
  Json Sha256;                              // "sha256": any JSON value, null when absent
};

struct DownloadPayload {
  DownloadInstruction Instruction;              // "instruction"
  std::optional<std::string> DownloadPath;      // "download_path", text or null
  std::optional<std::string> FilenameTemplate;  // "filename_template", text or null
};

struct JobPayload {
  std::optional<QueryInfo> Query;                         // "query"
  std::optional<DedupeInfo> Dedupe;                       // "dedupe"
  std::optional<DownloadPayload> Download;                // "download"
  std::optional<struct EffectiveSearch> EffectiveSearch;  // "effective_search"
  std::vector<Candidate> Candidates;                      // "candidates"
};

struct LeasedJob {
  std::string JobID;   // "job_id"
  std::string Type;    // "type"
  JobPayload Payload;  // "payload"
  struct Lease Lease;  // "lease"
};

struct LeaseResponse {
  std::optional<LeasedJob> Job;   // "job": absent or null when there is no work
  int64_t RetryAfterSeconds = 0;  // "retry_after_seconds"
};

struct DedupeClaimResponse {
  std::string Status;                    // "status": "CLAIMED", "IN_PROGRESS", "ALREADY_SUCCEEDED", ...
  std::string ClaimID;                   // "claim_id"
  core::Time LeaseExpiresAt;             // "lease_expires_at"
  std::string ResultJobID;               // "result_job_id"
  std::optional<CompleteResult> Result;  // "result"
};

struct HeartbeatResponse {
  bool OK = false;            // "ok"
  core::Time LeaseExpiresAt;  // "lease_expires_at"
};

// The service's settings for this client (GET /api/client/v1/config); also
// the record of the settings in force (runtime::WithDefaults makes a received
// one usable).
struct RuntimeSettings {
  std::string ClientName;               // "client_name"; empty: keep the known name
  int64_t PollIntervalSec = 0;          // "poll_interval_sec": seconds between idle lease polls
  int64_t MaxParallelDownloads = 0;     // "max_parallel_downloads"
  int64_t BandwidthLimitKiBPerSec = 0;  // "bandwidth_limit_kib_per_sec": 0 = no limit
  int64_t HeartbeatIntervalSec = 0;     // "heartbeat_interval_sec"
  int64_t HeartbeatExtendSec = 0;       // "heartbeat_extend_sec"
  int64_t DedupeClaimTTLSec = 0;        // "dedupe_claim_ttl_sec"

  friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};

struct RegisterStartResponse {
  std::string PairingID;         // "pairing_id"
  std::string PairingCode;       // "pairing_code"
  core::Time ExpiresAt;          // "expires_at"; missing is the zero time
  int64_t PollAfterSeconds = 0;  // "poll_after_seconds"
};

struct RegisterPollResponse {
  std::string Status;            // "status": "PENDING", "APPROVED", "REJECTED", "EXPIRED"
  int64_t PollAfterSeconds = 0;  // "poll_after_seconds"
  std::string ClientID;          // "client_id", left out when empty
  std::string ClientToken;       // "client_token", left out when empty
};

// An empty record that accepts any JSON object (the completion answer).
struct EmptyResponse {};

core::Error ReadJSON(const Json& j, APIErrorResponse* out);
core::Error ReadJSON(const Json& j, QualityInfo* out);
core::Error ReadJSON(const Json& j, CompleteResult* out);
core::Error ReadJSON(const Json& j, Lease* out);
core::Error ReadJSON(const Json& j, IRCXDCCInfo* out);
core::Error ReadJSON(const Json& j, InstructionOutput* out);
core::Error ReadJSON(const Json& j, DownloadInstruction* out);
core::Error ReadJSON(const Json& j, DownloadPayload* out);
core::Error ReadJSON(const Json& j, JobPayload* out);
core::Error ReadJSON(const Json& j, LeasedJob* out);
core::Error ReadJSON(const Json& j, LeaseResponse* out);
core::Error ReadJSON(const Json& j, DedupeClaimResponse* out);
core::Error ReadJSON(const Json& j, HeartbeatResponse* out);
core::Error ReadJSON(const Json& j, RuntimeSettings* out);
core::Error ReadJSON(const Json& j, RegisterStartResponse* out);
core::Error ReadJSON(const Json& j, RegisterPollResponse* out);
core::Error ReadJSON(const Json& j, EmptyResponse* out);

}  // namespace loomcrest::api
