// The planning service's API client: authenticated JSON over HTTP(S) on
// libcurl, with the job protocol and pairing endpoints. The wire records are
// in records.h, the revocation error in errors.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/errors.h"
#include "internal/api/records.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/proxy.h"

namespace loomcrest::api {

// ---------------------------------------------------------------------------
// Results

// An exchange's HTTP status (0 when no response was received) and error.
struct CallResult {
  int Status = 0;
  core::Error Err;
};

struct RuntimeConfigResult {
  std::optional<RuntimeSettings> Config;  // set only when Found
  bool Found = false;                     // false on 404 and on errors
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
  // The proxy setting; null: libcurl reads the proxy variables itself.
  core::ProxyPolicyPtr Proxy;
};

// The host of base_url when it is a plain http:// URL whose host is not a
// loopback name or address (the token would travel unencrypted), else nullopt.
std::optional<std::string> PlainHTTPRemoteHost(std::string_view base_url);

// One Client is shared by pointer and may be used from several threads at
// once. Sequential requests reuse kept-alive connections. Every request is
// bound to its context: cancelling ends it within 100 ms, and a request whose
// context is already done is not sent. The first request of a client whose
// base URL is plain http to another machine logs a warning (PlainHTTPRemoteHost).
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
  std::once_flag plain_http_checked_;
  mutable std::mutex cred_mu_;
  std::string client_id_;
  std::string client_token_;
  std::unique_ptr<Transport> transport_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace loomcrest::api
