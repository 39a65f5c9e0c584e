/*
 * Turns typed job and pairing calls into HTTP exchanges and maps each outcome to a value or an
 * error. Requests pass through send, which adds the headers and hands them to the transport. Most
 * calls get there by way of doJSON and its common status rules, while GetRuntimeConfig and
 * Heartbeat read the status themselves because a 404 or a non-200 answer has a meaning for their
 * callers. The credentials are shared state under cred_mu_ and may be replaced between requests,
 * so they are read anew for each one.
 */
#include "internal/api/client.h"

#include <fmt/format.h>

#include "internal/api/transport.h"
#include "internal/core/format.h"
#include "internal/core/log.h"

namespace loomcrest::api {

using core::Error;

namespace {

constexpr std::string_view kConfigPath = "/api/client/v1/config";
constexpr std::string_view kLeasePath = "/api/client/v1/jobs/lease";
constexpr std::string_view kClaimPath = "/api/client/v1/dedupe/claim";
constexpr std::string_view kRegisterStartPath = "/api/client/v1/register/start";
constexpr std::string_view kRegisterPollPath = "/api/client/v1/register/poll";

// The paths above start with "/", so a base that kept its own slash would give a double one:
// "host//" becomes "host". Text made only of slashes ends up empty.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The service's error body; one that does not decode leaves the record empty.
// Each field is read on its own, so a malformed "canceled_at" (or any other
// key) does not cost the error code that tells revocation or cancellation.
APIErrorResponse ReadErrorBody(const std::string& body) {
  APIErrorResponse rec;
  auto j = DecodeBody(body);
  if (!j) {
    return rec;
  }
  if (core::json::ObjectReader code(*j); code.Str("error", rec.Error).Err()) {
    rec.Error.clear();
  }
  if (core::json::ObjectReader when(*j); when.OptTime("canceled_at", rec.CanceledAt).Err()) {
    rec.CanceledAt.reset();
  }
  return rec;
}

// The id is escaped so that it stays one segment: "a/b" goes out as "a%2Fb" and cannot reach
// another path.
std::string JobPath(std::string_view job_id, std::string_view action) {
  return fmt::format("/api/client/v1/jobs/{}/{}", EscapePathSegment(job_id), action);
}

// A 403 alone is not enough, since the service may refuse for other reasons; the code must match
// too, in upper or lower case.
bool IsRevocation(int status, const APIErrorResponse& rec) {
  return status == 403 && core::EqualFold(rec.Error, kRevokedCode);
}

// The text carries the decoded record, not the raw body, so an answer that did not decode shows as
// "body={ <nil>}".
Error StatusError(std::string_view method, std::string_view path, int status, const APIErrorResponse& rec) {
  return core::NewError(fmt::format("{} {} failed: status={} body={}", method, path, status, FormatAPIError(rec)));
}

}  // namespace

Client::Client(std::string base_url, std::string client_id, std::string client_token, ClientOptions options)
    : base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      client_token_(std::move(client_token)),
      transport_(std::make_unique<Transport>(std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete Transport, which client.h only
// declares.
Client::~Client() = default;

std::shared_ptr<Client> Client::New(std::string_view base_url, std::string_view client_id,
                                    std::string_view client_token, ClientOptions options) {
  // The constructor is private, so make_shared could not call it. The id and base URL are cleaned
  // up here; the constructor stores what it is given.
  return std::shared_ptr<Client>(new Client(TrimTrailingSlashes(base_url), core::TrimSpace(client_id),
                                            std::string(client_token), std::move(options)));
}

// No lock is needed, because base_url_ is const after construction.
std::string Client::BaseURL() const { return base_url_; }

std::string Client::ClientID() const {
  // Returns a copy made under the lock, so the caller's text stays valid when SetCredentials
  // replaces the member.
  std::lock_guard lock(cred_mu_);
  return client_id_;
}

std::string Client::ClientToken() const {
  std::lock_guard lock(cred_mu_);
  return client_token_;
}

void Client::SetCredentials(std::string_view client_id, std::string_view client_token) {
  // Both values change under one lock, so authHeader cannot pair a new id with an old token.
  std::lock_guard lock(cred_mu_);
  client_id_ = core::TrimSpace(client_id);
  client_token_ = std::string(client_token);
}

std::optional<std::string> Client::authHeader() const {
  std::lock_guard lock(cred_mu_);
  if (core::IsBlank(client_id_) || core::IsBlank(client_token_)) {
    return std::nullopt;
  }
  return "Client " + client_id_ + ":" + client_token_;
}

Error Client::requireClientID() const {
  std::lock_guard lock(cred_mu_);
  if (core::IsBlank(client_id_)) {
    return core::NewError("client_id missing");
  }
  return {};
}

Client::Exchange Client::send(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                              const std::string* body) {
  // Checked here rather than at start: the URL parser is libcurl's, which is
  // loaded at its first use.
  std::call_once(plain_http_checked_, [this] {
    // Runs once per client, so the warning is logged at most once; threads that send at the same
    // time wait until the check is done.
    if (auto host = PlainHTTPRemoteHost(base_url_)) {
      core::Logf("warning: the service at {} is reached over plain http; the client token travels unencrypted",
                 core::Quote(*host));
    }
  });
  std::vector<std::string> headers;
  if (body != nullptr) {
    headers.emplace_back("Content-Type: application/json");
  }
  // Blank credentials only leave the header out and do not fail the request, which lets the
  // pairing calls use the same path.
  if (auto auth = authHeader()) {
    headers.push_back("Authorization: " + *auth);
  }
  auto r = transport_->Do(ctx, method, base_url_ + std::string(path), path, headers, body);
  return Exchange{r.status, std::move(r.body), std::move(r.err)};
}

CallResult Client::doJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                          const std::string& body_json, const std::function<Error(const Json&)>& decode_response) {
  Exchange ex = send(ctx, method, path, &body_json);
  if (ex.err) {
    return {0, ex.err};
  }
  if (ex.status >= 200 && ex.status <= 299) {
    auto j = DecodeBody(ex.body);
    if (!j) {
      // The status is kept beside the decoding error, so a caller can tell an unreadable answer
      // from a transport failure, which has status 0.
      return {ex.status, j.error()};
    }
    // Without decode_response the body must still decode as JSON; only its content is ignored.
    return {ex.status, decode_response ? decode_response(*j) : Error()};
  }
  APIErrorResponse rec = ReadErrorBody(ex.body);
  // Tested before the general error, because callers find a revocation by its type and StatusError
  // would give them only text.
  if (IsRevocation(ex.status, rec)) {
    return {ex.status, NewRevokedError(ex.status)};
  }
  return {ex.status, StatusError(method, path, ex.status, rec)};
}

RuntimeConfigResult Client::GetRuntimeConfig(const core::ContextPtr& ctx) {
  RuntimeConfigResult out;
  if (Error e = requireClientID()) {
    out.Err = e;
    return out;
  }
  Exchange ex = send(ctx, "GET", kConfigPath, nullptr);
  if (ex.err) {
    out.Err = ex.err;
    return out;
  }
  if (ex.status == 404) {
    return out;
  }
  if (ex.status >= 200 && ex.status <= 299) {
    auto j = DecodeBody(ex.body);
    if (!j) {
      out.Err = j.error();
      return out;
    }
    // Read into a local record first, so a failed conversion leaves Config unset instead of half
    // filled.
    RuntimeSettings rec;
    if (Error e = ReadJSON(*j, &rec)) {
      out.Err = e;
      return out;
    }
    out.Config = rec;
    out.Found = true;
    return out;
  }
  APIErrorResponse rec = ReadErrorBody(ex.body);
  out.Err = IsRevocation(ex.status, rec) ? NewRevokedError(ex.status) : StatusError("GET", kConfigPath, ex.status, rec);
  return out;
}

core::Result<LeaseResponse> Client::LeaseJob(const core::ContextPtr& ctx) {
  if (Error e = requireClientID()) {
    return core::Fail(e);
  }
  LeaseResponse resp;
  CallResult r = doJSON(ctx, "POST", kLeasePath, LeaseRequest{ClientID()}, &resp);
  if (r.Err) {
    return core::Fail(r.Err);
  }
  return resp;
}

core::Result<DedupeClaimResponse> Client::DedupeClaim(const core::ContextPtr& ctx, DedupeClaimRequest req) {
  if (Error e = requireClientID()) {
    return core::Fail(e);
  }
  // req is a copy, so setting the id does not change the caller's record.
  req.ClientID = ClientID();
  DedupeClaimResponse resp;
  CallResult r = doJSON(ctx, "POST", kClaimPath, req, &resp);
  if (r.Err) {
    return core::Fail(r.Err);
  }
  return resp;
}

HeartbeatResult Client::Heartbeat(const core::ContextPtr& ctx, std::string_view job_id, HeartbeatRequest req) {
  HeartbeatResult out;
  if (Error e = requireClientID()) {
    out.Err = e;
    return out;
  }
  req.ClientID = ClientID();
  const std::string path = JobPath(job_id, "heartbeat");
  const std::string body = Body(req);
  Exchange ex = send(ctx, "POST", path, &body);
  if (ex.err) {
    out.Err = ex.err;
    return out;
  }
  out.Status = ex.status;
  // Only 200 counts as success here, unlike the 2xx range in doJSON: a 204 would go to ErrorBody
  // below.
  if (ex.status == 200) {
    auto j = DecodeBody(ex.body);
    if (!j) {
      out.Err = j.error();
      return out;
    }
    HeartbeatResponse rec;
    if (Error e = ReadJSON(*j, &rec)) {
      out.Err = e;
      return out;
    }
    out.Response = rec;
    return out;
  }
  // Set before the revocation test, so a revoked client gets both ErrorBody and Err. The record is
  // present even when the body did not decode, and is then empty.
  out.ErrorBody = ReadErrorBody(ex.body);
  if (IsRevocation(ex.status, *out.ErrorBody)) {
    out.Err = NewRevokedError(ex.status);
  }
  return out;
}

CallResult Client::Complete(const core::ContextPtr& ctx, std::string_view job_id, CompleteRequest req) {
  if (Error e = requireClientID()) {
    return {0, e};
  }
  req.ClientID = ClientID();
  // EmptyResponse has no fields, so reading it checks the form of the answer and keeps nothing.
  EmptyResponse resp;
  return doJSON(ctx, "POST", JobPath(job_id, "complete"), req, &resp);
}

core::Result<RegisterStartResponse> Client::RegisterStart(const core::ContextPtr& ctx,
                                                          const RegisterStartRequest& req) {
  RegisterStartResponse resp;
  CallResult r = doJSON(ctx, "POST", kRegisterStartPath, req, &resp);
  if (r.Err) {
    return core::Fail(r.Err);
  }
  return resp;
}

// Credentials in the answer are only returned. This client goes on with its old ones until
// SetCredentials is called.
core::Result<RegisterPollResponse> Client::RegisterPoll(const core::ContextPtr& ctx, const RegisterPollRequest& req) {
  RegisterPollResponse resp;
  CallResult r = doJSON(ctx, "POST", kRegisterPollPath, req, &resp);
  if (r.Err) {
    return core::Fail(r.Err);
  }
  return resp;
}

}  // namespace loomcrest::api
