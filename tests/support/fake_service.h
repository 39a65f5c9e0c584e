// An in-process fake of the planning service for tests: plain HTTP on
// 127.0.0.1 with an ephemeral port, recording every request and answering
// from per-path scripts, with defaults that make a simple happy path work.
//
//   loomcrest::testing::FakeService svc;
//   svc.Enqueue("/api/client/v1/jobs/lease", 200, R"({"job":null,"retry_after_seconds":5})");
//   auto client = api::Client::New(svc.BaseURL(), "client-1", "token-1");
//   ...
//   EXPECT_EQ(svc.RequestsTo("/api/client/v1/jobs/lease").at(0).body, "{\"client_id\":\"client-1\"}\n");
//
// How an answer is chosen for a request to path P (P without the prefix
// given to the constructor, without query string):
//   1. SetRevoked(true) and P is a credentialed endpoint (not register/*):
//      403 {"error":"CLIENT_REVOKED_OR_MISSING"}.
//   2. The next queued reply for P (Enqueue), consumed once.
//   3. The handler for P (SetHandler); keys may use "*" for one path segment,
//      e.g. "/api/client/v1/jobs/*/heartbeat". An exact key wins over a pattern.
//   4. The built-in default (see DefaultReply).
// Every request is recorded before it is answered, even one that hangs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loomcrest::testing {

// One request as the fake received it.
struct RecordedRequest {
  std::string method;                                        // "GET", "POST", ...
  std::string path;                                          // full path as sent (prefix included), without query
  std::string target;                                        // request target as sent (path plus query)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // exact body bytes
  std::string remote;  // "ip:port" of the client side; equal for requests on one connection

  // The first header of that name (case-insensitive), or "" when absent.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
};

// One scripted answer.
struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
  // Blocks the answer until ReleaseHanging() or the fake's destruction, for
  // tests of cancellation while waiting for a response. No response is sent.
  bool hang = false;
  // Sends the status line and headers, then this many body bytes, then hangs
  // (as above) without finishing the body; for tests that cancel while the
  // body is being read. Only used when > 0 and less than body.size().
  size_t hang_after_body_bytes = 0;
  // Sends the body up to this byte (an offset into the whole body, so a
  // range answer is cut at the same place) and then closes the connection:
  // a transfer cut short. Only used when > 0 and less than body.size().
  size_t cut_at_body_byte = 0;

  static FakeReply Json(int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static FakeReply Hang() {
    FakeReply r;
    r.hang = true;
    return r;
  }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

struct FakeServiceOptions {
  // Path part of BaseURL() (e.g. "/svc"); requests outside it get 404.
  std::string path_prefix;
  // Serve HTTPS with a fresh self-signed certificate for 127.0.0.1 and
  // localhost; CAFile() names the PEM file a client must trust.
  bool tls = false;
};

class FakeService {
 public:
  // Starts listening on 127.0.0.1:0 (plain HTTP).
  explicit FakeService(std::string path_prefix = "");
  explicit FakeService(FakeServiceOptions options);
  // Releases hanging requests and stops the server.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port><prefix>" ("https://" with tls).
  [[nodiscard]] std::string BaseURL() const;
  // With tls: the certificate (PEM) to trust; empty otherwise.
  [[nodiscard]] std::string CAFile() const;
  [[nodiscard]] int Port() const;

  // Queues an answer for path (without prefix); answers are used in order.
  void Enqueue(const std::string& path, FakeReply reply);
  void Enqueue(const std::string& path, int status, std::string body);
  // Answers for path (or pattern) once its queue is empty.
  void SetHandler(const std::string& path, FakeHandler handler);
  // Answer every credentialed endpoint with 403 and the revocation code.
  void SetRevoked(bool revoked);

  // Every request so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> Requests() const;
  // Requests whose path (without prefix) equals path.
  [[nodiscard]] std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  [[nodiscard]] size_t RequestCount() const;
  void ClearRequests();
  // Blocks (real time) until at least n requests arrived; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // TCP connections accepted so far.
  [[nodiscard]] size_t ConnectionCount() const;

  // Lets every hanging answer go (a hung answer then ends with 503).
  void ReleaseHanging();

  // The built-in answers:
  //   GET  /api/client/v1/config            200 settings 60/1/0/20/600/1800, name "fake-client"
  //   POST /api/client/v1/jobs/lease        200 {"job":null,"retry_after_seconds":0}
  //   POST /api/client/v1/dedupe/claim      200 {"status":"CLAIMED","claim_id":"claim-1",...}
  //   POST /api/client/v1/jobs/*/heartbeat  200 {"ok":true,"lease_expires_at":...}
  //   POST /api/client/v1/jobs/*/complete   200 {"ok":true}
  //   POST /api/client/v1/register/start    200 pairing "pair-1", code "ABCD-1234", poll after 1 s
  //   POST /api/client/v1/register/poll     200 APPROVED, "client-1" / "token-1"
  //   anything else                         404 {"error":"not_found"}
  static FakeReply DefaultReply(const RecordedRequest& req, const std::string& path);

  // A lease answer carrying one HTTP job (video_url = url, dedupe key
  // "dedupe-<job_id>", attempt "attempt-<job_id>", output filename as given).
  static std::string LeaseJobBody(const std::string& job_id, const std::string& url,
                                  const std::string& filename = "video.mp4");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomcrest::testing
