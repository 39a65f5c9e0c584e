// The planning service's API client: authenticated JSON over HTTP(S) on
// libcurl, the job protocol endpoints, the pairing endpoints and every wire
// record with its exact JSON form.
//
// Wire rules: records the client writes keep their keys in declared order,
// free-form maps are written with keys in byte order, <, > and & are escaped,
// and request bodies end with one line feed. Records the client reads ignore
// unknown keys, match keys without regard to letter case, leave missing or
// null keys at their zero value and fail on a present value of the wrong type
// or a timestamp that is not RFC 3339.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/timefmt.h"

namespace loomcrest::api {

using core::json::Json;
using core::json::OJson;

// The revocation code the service sends with 403.
inline constexpr std::string_view kRevokedCode = "CLIENT_REVOKED_OR_MISSING";

// ---------------------------------------------------------------------------
// Errors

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

// The service no longer knows or accepts this client. Find it by type
// (IsRevoked / core::As<RevokedError>), never by text.
class RevokedError final : public core::ErrorNode {
 public:
  RevokedError(int status, std::string msg) : Status(status), Msg(std::move(msg)) {}
  [[nodiscard]] std::string Message() const override;  // Msg, or "client revoked or missing"
  int Status = 0;
  std::string Msg;
};
core::Error NewRevokedError(int status, std::string msg = std::string(kRevokedCode));
// True when err or any error it wraps is a RevokedError.
bool IsRevoked(const core::Error& err);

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
};

struct InstructionOutput {
  std::string Dir;               // "dir"
  std::string FilenameVideo;     // "filename_video"
  std::string FilenameSubtitle;  // "filename_subtitle"
};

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

struct RuntimeConfigResponse {
  std::string ClientName;               // "client_name"
  int64_t PollIntervalSec = 0;          // "poll_interval_sec"
  int64_t MaxParallelDownloads = 0;     // "max_parallel_downloads"
  int64_t BandwidthLimitKiBPerSec = 0;  // "bandwidth_limit_kib_per_sec"
  int64_t HeartbeatIntervalSec = 0;     // "heartbeat_interval_sec"
  int64_t HeartbeatExtendSec = 0;       // "heartbeat_extend_sec"
  int64_t DedupeClaimTTLSec = 0;        // "dedupe_claim_ttl_sec"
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
core::Error ReadJSON(const Json& j, RuntimeConfigResponse* out);
core::Error ReadJSON(const Json& j, RegisterStartResponse* out);
core::Error ReadJSON(const Json& j, RegisterPollResponse* out);
core::Error ReadJSON(const Json& j, EmptyResponse* out);

// JSON forms of the read records (the service side of the wire; used by the
// fake service and the demo). Keys in the order of the tables, all written.
OJson ToJSON(const LeaseResponse& v);
OJson ToJSON(const LeasedJob& v);
OJson ToJSON(const DownloadInstruction& v);
OJson ToJSON(const DedupeClaimResponse& v);
OJson ToJSON(const HeartbeatResponse& v);
OJson ToJSON(const RuntimeConfigResponse& v);
OJson ToJSON(const RegisterStartResponse& v);
OJson ToJSON(const RegisterPollResponse& v);
OJson ToJSON(const APIErrorResponse& v);

// ---------------------------------------------------------------------------
// Results

// An exchange's HTTP status (0 when no response was received) and error.
struct CallResult {
  int Status = 0;
  core::Error Err;
};

struct RuntimeConfigResult {
  std::optional<RuntimeConfigResponse> Config;  // set only when Found
  bool Found = false;                           // false on 404 and on errors
  core::Error Err;
};

struct HeartbeatResult {
  int Status = 0;                             // 0 on a transport failure
  std::optional<HeartbeatResponse> Response;  // only with status 200 and a decodable body
  std::optional<APIErrorResponse> ErrorBody;  // with every status other than 200
  core::Error Err;                            // transport, decoding or RevokedError
};

// ---------------------------------------------------------------------------
// Client

// Transport settings; the defaults are the production ones.
struct ClientOptions {
  // Overall limit of one exchange: connect, send and body.
  std::chrono::milliseconds Timeout = std::chrono::seconds(60);
  // Extra trusted CA bundle (PEM) on top of nothing else; empty uses the
  // system's roots, or the file named by SSL_CERT_FILE when that is set.
  std::string CAFile;
  // Longest response body read; a longer one fails the request.
  size_t MaxResponseBytes = size_t{4} << 20;
};

// The host of base_url when it is a plain http:// URL whose host is not a
// loopback name or address (the token would travel unencrypted), else nullopt.
std::optional<std::string> PlainHTTPRemoteHost(std::string_view base_url);

// One Client is shared by pointer and may be used from several threads at
// once. Sequential requests reuse kept-alive connections. Every request is
// bound to its context: cancelling ends it within 100 ms, and a request whose
// context is already done is not sent.
class Client {
 public:
  // base_url loses every trailing "/"; client_id is trimmed; the token is kept as given.
  static std::shared_ptr<Client> New(std::string_view base_url, std::string_view client_id,
                                     std::string_view client_token, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] std::string BaseURL() const;
  [[nodiscard]] std::string ClientID() const;
  // Secret: never log it or put it in an error text.
  [[nodiscard]] std::string ClientToken() const;
  // Stores new credentials (pairing, re-pairing): the id trimmed, the token as given.
  void SetCredentials(std::string_view client_id, std::string_view client_token);

  // "Client <id>:<token>", or nullopt when id or token is blank.
  [[nodiscard]] std::optional<std::string> authHeader() const;
  // "client_id missing" when the id is blank.
  [[nodiscard]] core::Error requireClientID() const;

  // The generic JSON exchange: POST/PUT/... `path` (appended to BaseURL) with
  // body_json (a request body, "\n" included) and, on 2xx, decode_response
  // reading the answer. Status rules of the transport: 2xx decodes (an empty
  // body is an end-of-input error), 403 + revocation code is a RevokedError,
  // any other status "<METHOD> <path> failed: status=<n> body={<code> <time>}".
  CallResult doJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                    const std::string& body_json, const std::function<core::Error(const Json&)>& decode_response);

  template <class Req, class Resp>
  CallResult doJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path, const Req& req,
                    Resp* resp) {
    return doJSON(ctx, method, path, Body(req), [resp](const Json& j) { return ReadJSON(j, resp); });
  }

  // GET /api/client/v1/config: 404 → not found and no error.
  RuntimeConfigResult GetRuntimeConfig(const core::ContextPtr& ctx);
  // POST /api/client/v1/jobs/lease with this client's id.
  core::Result<LeaseResponse> LeaseJob(const core::ContextPtr& ctx);
  // POST /api/client/v1/dedupe/claim; ClientID is replaced by this client's id.
  core::Result<DedupeClaimResponse> DedupeClaim(const core::ContextPtr& ctx, DedupeClaimRequest req);
  // Job paths carry job_id percent-encoded as one path segment.
  // POST /api/client/v1/jobs/<job_id>/heartbeat; statuses other than 200 are
  // handed back, not turned into errors (except 403 + revocation code).
  HeartbeatResult Heartbeat(const core::ContextPtr& ctx, std::string_view job_id, HeartbeatRequest req);
  // POST /api/client/v1/jobs/<job_id>/complete; the 2xx body must be a JSON object.
  CallResult Complete(const core::ContextPtr& ctx, std::string_view job_id, CompleteRequest req);

  // Pairing, without client-id check; the Authorization header is sent only
  // when this client has credentials (the pairing client has none).
  core::Result<RegisterStartResponse> RegisterStart(const core::ContextPtr& ctx, const RegisterStartRequest& req);
  core::Result<RegisterPollResponse> RegisterPoll(const core::ContextPtr& ctx, const RegisterPollRequest& req);

  class Transport;

 private:
  Client(std::string base_url, std::string client_id, std::string client_token, ClientOptions options);

  struct Exchange {
    int status = 0;
    std::string body;
    core::Error err;  // transport failure (status 0)
  };
  Exchange send(const core::ContextPtr& ctx, std::string_view method, std::string_view path, const std::string* body);

  const std::string base_url_;
  mutable std::mutex cred_mu_;
  std::string client_id_;
  std::string client_token_;
  std::unique_ptr<Transport> transport_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace loomcrest::api
