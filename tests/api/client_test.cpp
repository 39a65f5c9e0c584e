// The Client against the in-process fake service: request bytes and headers,
// status rules per endpoint, credentials, connection reuse, cancellation and
// concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::LogCapture;

constexpr char kLease[] = "/api/client/v1/jobs/lease";
constexpr char kConfig[] = "/api/client/v1/config";
constexpr char kClaim[] = "/api/client/v1/dedupe/claim";
constexpr char kHeartbeat[] = "/api/client/v1/jobs/job-1/heartbeat";
constexpr char kComplete[] = "/api/client/v1/jobs/job-1/complete";
constexpr char kToken[] = "s3cr3t-token";

class ClientTest : public ::testing::Test {
 protected:
  ClientPtr NewClient(const std::string& id = "client-1", const std::string& token = kToken) {
    return Client::New(svc_.BaseURL(), id, token);
  }
  core::ContextPtr ctx_ = core::Background();
  FakeService svc_;
};

TEST_F(ClientTest, NewNormalisesBaseURLAndIDOnly) {
  auto c = Client::New("https://svc.example/prefix//", "  id-1 \t", " tok ");
  EXPECT_EQ(c->BaseURL(), "https://svc.example/prefix");
  EXPECT_EQ(c->ClientID(), "id-1");
  EXPECT_EQ(c->ClientToken(), " tok ");
  EXPECT_EQ(c->authHeader(), std::optional<std::string>("Client id-1: tok "));

  struct Case {
    const char* id;
    const char* token;
    bool auth;
  };
  for (const Case& k : {Case{"", "t", false}, Case{"  ", "t", false}, Case{"id", "   ", false}, Case{"id", "", false},
                        Case{"id", "t", true}}) {
    EXPECT_EQ(Client::New("http://x", k.id, k.token)->authHeader().has_value(), k.auth)
        << "id=" << core::Quote(k.id) << " token=" << core::Quote(k.token);
  }
  c->SetCredentials(" id-2 ", "t2");
  EXPECT_EQ(c->authHeader(), std::optional<std::string>("Client id-2:t2"));
}

TEST_F(ClientTest, LeaseSendsExactRequest) {
  auto lease = NewClient()->LeaseJob(ctx_);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  EXPECT_FALSE(lease->Job.has_value());

  auto reqs = svc_.RequestsTo(kLease);
  ASSERT_EQ(reqs.size(), 1U);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"client_id\":\"client-1\"}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
  EXPECT_FALSE(r.HasHeader("Expect"));
  EXPECT_EQ(r.Header("Authorization"), std::string("Client client-1:") + kToken);
}

TEST_F(ClientTest, EveryEndpointUsesItsPathAndBody) {
  auto c = NewClient();
  ASSERT_FALSE(c->GetRuntimeConfig(ctx_).Err);
  DedupeClaimRequest claim;
  claim.ClientID = "someone-else";
  claim.JobID = "job-1";
  ASSERT_TRUE(c->DedupeClaim(ctx_, claim).has_value());
  HeartbeatRequest hb;
  hb.ClientID = "someone-else";
  hb.AttemptID = "a1";
  hb.ExtendSeconds = 600;
  ASSERT_EQ(c->Heartbeat(ctx_, "job-1", hb).Status, 200);
  CompleteRequest done;
  done.AttemptID = "a1";
  done.Result.Status = "DONE";
  ASSERT_FALSE(c->Complete(ctx_, "job-1", done).Err);

  auto all = svc_.Requests();
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].path, kConfig);
  EXPECT_EQ(all[0].body, "");
  EXPECT_FALSE(all[0].HasHeader("Content-Type"));
  EXPECT_EQ(all[0].Header("Authorization"), std::string("Client client-1:") + kToken);
  EXPECT_EQ(all[1].path, kClaim);
  EXPECT_EQ(all[1].body,
            R"({"client_id":"client-1","job_id":"job-1","attempt_id":"","dedupe_key":"","ttl_seconds":0,"quality":{}})"
            "\n");
  EXPECT_EQ(all[2].path, kHeartbeat);
  EXPECT_EQ(all[2].body, R"({"client_id":"client-1","attempt_id":"a1","extend_seconds":600})"
                         "\n");
  EXPECT_EQ(all[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(all[3].path, kComplete);
  EXPECT_EQ(all[3].body, R"({"client_id":"client-1","attempt_id":"a1","result":{"status":"DONE"}})"
                         "\n");
}

TEST_F(ClientTest, BaseURLPrefixAndTrailingSlashes) {
  FakeService prefixed("/svc/v2");
  auto c = Client::New(prefixed.BaseURL() + "//", "client-1", kToken);
  ASSERT_TRUE(c->LeaseJob(ctx_).has_value());
  auto reqs = prefixed.Requests();
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].path, "/svc/v2/api/client/v1/jobs/lease");
}

TEST_F(ClientTest, BlankClientIDSendsNothingButPairingStillWorks) {
  auto c = NewClient("   ", kToken);
  EXPECT_EQ(c->LeaseJob(ctx_).error().Message(), "client_id missing");
  EXPECT_EQ(c->GetRuntimeConfig(ctx_).Err.Message(), "client_id missing");
  EXPECT_EQ(c->DedupeClaim(ctx_, {}).error().Message(), "client_id missing");
  auto hb = c->Heartbeat(ctx_, "job-1", {});
  EXPECT_EQ(hb.Err.Message(), "client_id missing");
  EXPECT_EQ(hb.Status, 0);
  auto done = c->Complete(ctx_, "job-1", {});
  EXPECT_EQ(done.Err.Message(), "client_id missing");
  EXPECT_EQ(done.Status, 0);
  EXPECT_EQ(svc_.RequestCount(), 0U);

  auto start = c->RegisterStart(ctx_, {"name", "linux", "amd64", "0.1.0"});
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_EQ(start->PairingCode, "ABCD-1234");
  auto poll = c->RegisterPoll(ctx_, {start->PairingID});
  ASSERT_TRUE(poll.has_value()) << poll.error();
  EXPECT_EQ(poll->Status, "APPROVED");
  auto reqs = svc_.Requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[1].body, "{\"pairing_id\":\"pair-1\"}\n");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("Authorization")) << r.path;
  }
}

TEST_F(ClientTest, BlankTokenSendsNoAuthorization) {
  ASSERT_TRUE(NewClient("client-1", "  ")->LeaseJob(ctx_).has_value());
  ASSERT_EQ(svc_.RequestCount(), 1U);
  EXPECT_FALSE(svc_.Requests()[0].HasHeader("Authorization"));
}

// doJSON's status rules, seen through LeaseJob (and Complete for its empty record).
TEST_F(ClientTest, TransportStatusRules) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool revoked;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"200 no work", 200, R"({"job":null,"retry_after_seconds":0})", false, ""},
      {"201 is success too", 201, R"({"retry_after_seconds":5})", false, ""},
      {"200 empty body", 200, "", false, "EOF"},
      {"200 wrong type", 200, R"({"retry_after_seconds":"soon"})", false,
       "json: cannot read string into field retry_after_seconds of type int64"},
      {"403 revocation code in lower case", 403, R"({"error":"client_revoked_or_missing"})", true,
       "CLIENT_REVOKED_OR_MISSING"},
      {"401 with the code is ordinary", 401, R"({"error":"CLIENT_REVOKED_OR_MISSING"})", false,
       "POST /api/client/v1/jobs/lease failed: status=401 body={CLIENT_REVOKED_OR_MISSING <nil>}"},
      {"403 other code", 403, R"({"error":"forbidden"})", false,
       "POST /api/client/v1/jobs/lease failed: status=403 body={forbidden <nil>}"},
      {"502 html body", 502, "<html><body>Bad Gateway</body></html>", false,
       "POST /api/client/v1/jobs/lease failed: status=502 body={ <nil>}"},
      {"409 with canceled_at", 409, R"({"error":"job_canceled","canceled_at":"2030-01-01T10:00:00Z"})", false,
       "POST /api/client/v1/jobs/lease failed: status=409 body={job_canceled 2030-01-01T10:00:00Z}"},
      {"500 empty body", 500, "", false, "POST /api/client/v1/jobs/lease failed: status=500 body={ <nil>}"},
  };
  auto c = NewClient();
  for (const auto& k : cases) {
    svc_.Enqueue(kLease, k.status, k.body);
    LeaseResponse resp;
    CallResult r = c->doJSON(ctx_, "POST", kLease, LeaseRequest{"client-1"}, &resp);
    EXPECT_EQ(r.Status, k.status) << k.name;
    EXPECT_EQ(r.Err.Message(), k.want_error) << k.name;
    EXPECT_EQ(IsRevoked(r.Err), k.revoked) << k.name;
    if (k.revoked) {
      EXPECT_EQ(core::As<RevokedError>(r.Err)->Status, 403);
    }
    EXPECT_EQ(r.Err.Message().find(kToken), std::string::npos) << k.name;
  }
  svc_.Enqueue(kLease, 403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})");
  EXPECT_TRUE(IsRevoked(c->LeaseJob(ctx_).error()));
}

TEST_F(ClientTest, RuntimeConfigStatusRules) {
  auto c = NewClient();
  svc_.Enqueue(kConfig, 404, R"({"error":"not_found"})");
  auto none = c->GetRuntimeConfig(ctx_);
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(none.Found);
  EXPECT_FALSE(none.Config.has_value());

  svc_.Enqueue(kConfig, 200, R"({"client_name":"Desk","poll_interval_sec":15,"bandwidth_limit_kib_per_sec":512})");
  auto found = c->GetRuntimeConfig(ctx_);
  ASSERT_FALSE(found.Err) << found.Err;
  ASSERT_TRUE(found.Found && found.Config);
  EXPECT_EQ(found.Config->ClientName, "Desk");
  EXPECT_EQ(found.Config->PollIntervalSec, 15);
  EXPECT_EQ(found.Config->BandwidthLimitKiBPerSec, 512);

  svc_.Enqueue(kConfig, 403, R"({"error":"Client_Revoked_Or_Missing"})");
  auto revoked = c->GetRuntimeConfig(ctx_);
  EXPECT_TRUE(IsRevoked(revoked.Err));
  EXPECT_FALSE(revoked.Found);

  svc_.Enqueue(kConfig, 403, R"({"error":"nope"})");
  EXPECT_EQ(c->GetRuntimeConfig(ctx_).Err.Message(), "GET /api/client/v1/config failed: status=403 body={nope <nil>}");

  svc_.Enqueue(kConfig, 200, R"({"poll_interval_sec":1.5})");
  auto bad = c->GetRuntimeConfig(ctx_);
  EXPECT_TRUE(bad.Err);
  EXPECT_FALSE(bad.Found);
}

TEST_F(ClientTest, HeartbeatStatusRules) {
  auto c = NewClient();
  HeartbeatRequest hb{"", "a1", 600, ProgressInfo{"downloading", 10, 10, 100, 5}, "k"};

  svc_.Enqueue(kHeartbeat, 200, R"({"ok":true,"lease_expires_at":"2030-01-01T00:00:00Z"})");
  auto ok = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_FALSE(ok.Err);
  ASSERT_TRUE(ok.Response.has_value());
  EXPECT_TRUE(ok.Response->OK);
  EXPECT_FALSE(ok.ErrorBody.has_value());

  svc_.Enqueue(kHeartbeat, 204, "");
  auto no_content = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(no_content.Status, 204);
  EXPECT_FALSE(no_content.Err);
  EXPECT_FALSE(no_content.Response.has_value());
  ASSERT_TRUE(no_content.ErrorBody.has_value());
  EXPECT_EQ(no_content.ErrorBody->Error, "");

  svc_.Enqueue(kHeartbeat, 409, R"({"error":"job_canceled","canceled_at":"2030-01-01T00:00:00Z"})");
  auto canceled = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(canceled.Status, 409);
  EXPECT_FALSE(canceled.Err);
  ASSERT_TRUE(canceled.ErrorBody.has_value());
  EXPECT_EQ(canceled.ErrorBody->Error, "job_canceled");
  EXPECT_TRUE(canceled.ErrorBody->CanceledAt.has_value());

  svc_.Enqueue(kHeartbeat, 404, "<html>gone</html>");
  auto gone = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(gone.Status, 404);
  EXPECT_FALSE(gone.Err);
  ASSERT_TRUE(gone.ErrorBody.has_value());
  EXPECT_EQ(gone.ErrorBody->Error, "");

  svc_.Enqueue(kHeartbeat, 403, R"({"error":"client_revoked_or_missing"})");
  auto revoked = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(revoked.Status, 403);
  EXPECT_TRUE(IsRevoked(revoked.Err));
  ASSERT_TRUE(revoked.ErrorBody.has_value());

  svc_.Enqueue(kHeartbeat, 200, "not json");
  auto undecodable = c->Heartbeat(ctx_, "job-1", hb);
  EXPECT_EQ(undecodable.Status, 200);
  EXPECT_TRUE(undecodable.Err);
  EXPECT_FALSE(undecodable.Response.has_value());
  EXPECT_FALSE(undecodable.ErrorBody.has_value());
}

TEST_F(ClientTest, CompleteStatusRules) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  auto c = NewClient();
  CompleteRequest req{"", "a1", {"FAILED", "http_404", Json::object()}};
  for (const Case& k :
       {Case{200, "{}", true}, Case{200, R"({"ok":true,"anything":[1]})", true}, Case{204, "", false},
        Case{200, "[]", false}, Case{200, "\"done\"", false}, Case{409, R"({"error":"attempt_not_open"})", false}}) {
    svc_.Enqueue(kComplete, k.status, k.body);
    CallResult r = c->Complete(ctx_, "job-1", req);
    EXPECT_EQ(r.Status, k.status) << k.body;
    EXPECT_EQ(r.Err.IsNil(), k.ok) << k.status << " " << k.body << ": " << r.Err;
  }
  svc_.Enqueue(kComplete, 200, "");
  EXPECT_TRUE(core::Is(c->Complete(ctx_, "job-1", req).Err, ErrEndOfInput));
  svc_.Enqueue(kComplete, 409, R"({"error":"attempt_not_open"})");
  EXPECT_EQ(c->Complete(ctx_, "job-1", req).Err.Message(),
            "POST /api/client/v1/jobs/job-1/complete failed: status=409 body={attempt_not_open <nil>}");
}

// A job id is one path segment whatever it holds: it cannot climb to another
// endpoint or add a query.
TEST_F(ClientTest, JobIDIsOnePercentEncodedPathSegment) {
  struct Case {
    const char* id;
    const char* segment;
  } cases[] = {
      {"job-1", "job-1"},
      {"../../register/start", "..%2F..%2Fregister%2Fstart"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b?c=1#frag", "a%20b%3Fc%3D1%23frag"},
      {"x%2Fy", "x%252Fy"},
      {"tab\there", "tab%09here"},
      {"Größe~_.-", "Gr%C3%B6%C3%9Fe~_.-"},
  };
  auto c = NewClient();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    svc_.ClearRequests();
    c->Heartbeat(ctx_, k.id, {});
    c->Complete(ctx_, k.id, {});
    auto reqs = svc_.Requests();
    ASSERT_EQ(reqs.size(), 2U);
    const std::string base = std::string("/api/client/v1/jobs/") + k.segment;
    EXPECT_EQ(reqs[0].target, base + "/heartbeat");
    EXPECT_EQ(reqs[1].target, base + "/complete");
  }
  EXPECT_TRUE(svc_.RequestsTo("/api/client/v1/register/start").empty());
}

// Redirects are not followed: the Authorization header and the body never
// travel to another origin.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  FakeService other;
  auto c = NewClient();
  for (int status : {301, 302, 303, 307, 308}) {
    FakeReply r = FakeReply::Json(status, "");
    r.headers = {{"Location", other.BaseURL() + kLease}};
    svc_.Enqueue(kLease, r);
    auto lease = c->LeaseJob(ctx_);
    ASSERT_FALSE(lease.has_value()) << status;
    EXPECT_EQ(lease.error().Message(),
              "POST /api/client/v1/jobs/lease failed: status=" + std::to_string(status) + " body={ <nil>}");
  }
  EXPECT_EQ(other.RequestCount(), 0U);
}

// Bodies past the cap fail with a clear error, and reading stops there: a
// server that keeps sending (or stalls after the cap) does not hold the client.
TEST_F(ClientTest, ResponseBodiesAreCapped) {
  const size_t cap = size_t{4} << 20;
  const std::string big = "[" + std::string(cap, ' ') + "]";
  const std::string want = "POST /api/client/v1/jobs/lease: response body larger than 4194304 bytes";
  auto c = NewClient();
  for (int status : {200, 500}) {
    svc_.Enqueue(kLease, status, big);
    auto lease = c->LeaseJob(ctx_);
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().Message(), want);
  }
  FakeReply stall = FakeReply::Json(200, std::string(cap + (size_t{1} << 20), ' '));
  stall.hang_after_body_bytes = cap + 1000;
  svc_.Enqueue(kLease, stall);
  const auto t0 = std::chrono::steady_clock::now();
  auto lease = c->LeaseJob(ctx_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().Message(), want);

  // Just below the cap is read.
  svc_.Enqueue(kLease, 200, R"({"job":null,"retry_after_seconds":3})" + std::string(cap - 100, ' '));
  auto fits = c->LeaseJob(ctx_);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->RetryAfterSeconds, 3);
}

// An error body keeps its code when another field is malformed, so a
// revocation or a cancellation is still recognised.
TEST_F(ClientTest, ErrorCodeSurvivesMalformedFields) {
  auto c = NewClient();
  const std::string bad_time = R"(,"canceled_at":"yesterday","extra":{"x":[1,2]})";
  svc_.Enqueue(kLease, 403, R"({"error":"CLIENT_REVOKED_OR_MISSING")" + bad_time + "}");
  EXPECT_TRUE(IsRevoked(c->LeaseJob(ctx_).error()));
  svc_.Enqueue(kConfig, 403, R"({"canceled_at":17,"error":"CLIENT_REVOKED_OR_MISSING"})");
  EXPECT_TRUE(IsRevoked(c->GetRuntimeConfig(ctx_).Err));
  svc_.Enqueue(kHeartbeat, 403, R"({"error":"CLIENT_REVOKED_OR_MISSING","canceled_at":[]})");
  EXPECT_TRUE(IsRevoked(c->Heartbeat(ctx_, "job-1", {}).Err));

  svc_.Enqueue(kHeartbeat, 409, R"({"error":"job_canceled")" + bad_time + "}");
  auto canceled = c->Heartbeat(ctx_, "job-1", {});
  ASSERT_TRUE(canceled.ErrorBody.has_value());
  EXPECT_EQ(canceled.ErrorBody->Error, "job_canceled");
  EXPECT_FALSE(canceled.ErrorBody->CanceledAt.has_value());

  svc_.Enqueue(kHeartbeat, 409, R"({"error":5,"canceled_at":"2030-01-01T00:00:00Z"})");
  auto by_time = c->Heartbeat(ctx_, "job-1", {});
  ASSERT_TRUE(by_time.ErrorBody.has_value());
  EXPECT_EQ(by_time.ErrorBody->Error, "");
  EXPECT_TRUE(by_time.ErrorBody->CanceledAt.has_value());

  // Nesting beyond the limit decodes to nothing at all (not a crash).
  svc_.Enqueue(kHeartbeat, 409,
               R"({"error":"job_canceled","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto deep = c->Heartbeat(ctx_, "job-1", {});
  EXPECT_EQ(deep.Status, 409);
  ASSERT_TRUE(deep.ErrorBody.has_value());
  EXPECT_EQ(deep.ErrorBody->Error, "");
  svc_.Enqueue(kLease, 200, std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(c->LeaseJob(ctx_).error().Message(), "json: nesting deeper than 64 levels");
}

TEST(PlainHTTPTest, OnlyRemotePlainHTTPHostsAreNamed) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://svc.example", std::nullopt},
      {"http://svc.example", "svc.example"},
      {"HTTP://Svc.Example:8080/base/", "svc.example"},
      {"http://user:pw@10.0.0.5:80", "10.0.0.5"},
      {"http://127.0.0.1:8080", std::nullopt},
      {"http://127.8.9.10", std::nullopt},
      {"http://localhost:3000", std::nullopt},
      {"http://api.localhost", std::nullopt},
      {"http://[::1]:8080", std::nullopt},
      {"http://[2001:db8::1]", "[2001:db8::1]"},
      {"http://128.0.0.1", "128.0.0.1"},
      {"not a url", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(PlainHTTPRemoteHost(k.url), k.host) << k.url;
  }
}

// A client for a plain http:// service off this machine logs one warning
// (the host, never the token) at its first request; https and loopback
// services get none.
TEST(PlainHTTPTest, FirstRequestToARemotePlainHTTPServiceIsWarnedOnce) {
  const auto saved = core::LogSinks();
  struct Case {
    const char* url;
    const char* want;  // the whole line, "" for none
  } cases[] = {
      {"http://svc.example:8080/base",
       R"(warning: the service at "svc.example" is reached over plain http; the client token travels unencrypted)"},
      {"https://svc.example", ""},
      {"http://127.0.0.1:9", ""},
      {"http://localhost:9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto logs = std::make_shared<LogCapture>();
    core::SetLogSinks({logs});
    auto client = Client::New(c.url, "client-1", kToken);
    EXPECT_TRUE(logs->Lines().empty());  // nothing at construction
    auto [ctx, cancel] = core::WithCancel(core::Background());
    cancel();  // nothing goes out
    (void)client->LeaseJob(ctx);
    (void)client->LeaseJob(ctx);
    const auto lines = logs->Lines();
    core::SetLogSinks(saved);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    }
    if (*c.want == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.want});
    }
  }
}

TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  auto c = NewClient();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c->LeaseJob(ctx_).has_value());
  }
  EXPECT_EQ(svc_.RequestCount(), 20U);
  EXPECT_EQ(svc_.ConnectionCount(), 1U);
}

TEST_F(ClientTest, TransportErrorsNameThePathButNoCredentials) {
  int port = 0;
  {
    FakeService gone;  // a port that was just free and is closed again
    port = gone.Port();
  }
  auto c = Client::New("http://user:pa55word@127.0.0.1:" + std::to_string(port), "client-1", kToken);
  auto r = c->LeaseJob(ctx_);
  ASSERT_FALSE(r.has_value());
  const std::string msg = r.error().Message();
  EXPECT_EQ(msg.rfind("POST /api/client/v1/jobs/lease: ", 0), 0U) << msg;
  EXPECT_EQ(msg.find("pa55word"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(kToken), std::string::npos) << msg;

  auto hb = c->Heartbeat(ctx_, "job-1", {});
  EXPECT_EQ(hb.Status, 0);
  EXPECT_TRUE(hb.Err);
  EXPECT_FALSE(hb.ErrorBody.has_value());

  for (const char* bad : {"ftp://127.0.0.1:1", "no scheme at all", ""}) {
    CallResult r = Client::New(bad, "client-1", kToken)->Complete(ctx_, "job-1", {});
    EXPECT_EQ(r.Status, 0) << bad;
    EXPECT_EQ(r.Err.Message().rfind("POST /api/client/v1/jobs/job-1/complete: ", 0), 0U) << bad << ": " << r.Err;
  }
}

TEST_F(ClientTest, CancelledContextSendsNothing) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  auto c = NewClient();
  auto lease = c->LeaseJob(ctx);
  ASSERT_FALSE(lease.has_value());
  EXPECT_TRUE(core::Is(lease.error(), core::ErrCanceled));
  EXPECT_EQ(lease.error().Message(), "POST /api/client/v1/jobs/lease: context canceled");
  EXPECT_TRUE(core::Is(c->GetRuntimeConfig(ctx).Err, core::ErrCanceled));
  EXPECT_EQ(c->Heartbeat(ctx, "job-1", {}).Status, 0);
  EXPECT_EQ(svc_.RequestCount(), 0U);
  EXPECT_EQ(svc_.ConnectionCount(), 0U);
}

// Cancelling while waiting for the answer, and while its body is being read,
// ends the request promptly (well inside the transfer loop's 1 s wait).
TEST_F(ClientTest, CancelEndsRequestInFlight) {
  FakeReply partial = FakeReply::Json(200, R"({"job":null,"retry_after_seconds":0,"padding":"xxxxxxxxxxxxxxxx"})");
  partial.hang_after_body_bytes = 10;
  const FakeReply replies[] = {FakeReply::Hang(), partial};
  auto c = NewClient();
  for (const auto& reply : replies) {
    svc_.ClearRequests();
    svc_.Enqueue(kLease, reply);
    auto [ctx, cancel] = core::WithCancel(ctx_);
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point cancelled_at;
    core::Error err;
    std::jthread caller([&, ctx = ctx] {
      auto r = c->LeaseJob(ctx);
      err = r ? core::Error() : r.error();
      finished = true;
    });
    ASSERT_TRUE(svc_.WaitForRequests(1));
    std::this_thread::sleep_for(20ms);  // let the client settle into its wait
    EXPECT_FALSE(finished.load());
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
    caller.join();
    auto latency = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_LT(latency, 500ms) << "hang=" << reply.hang;
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err;
    svc_.ReleaseHanging();
  }
  // The client still works afterwards.
  EXPECT_TRUE(c->LeaseJob(ctx_).has_value());
}

TEST_F(ClientTest, ConcurrentUseFromSeveralThreads) {
  auto c = NewClient();
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          bool good = false;
          switch ((t + i) % 3) {
            case 0:
              good = c->LeaseJob(ctx_).has_value();
              break;
            case 1:
              good = c->GetRuntimeConfig(ctx_).Found;
              break;
            default:
              good = c->Heartbeat(ctx_, "job-1", {}).Status == 200;
              break;
          }
          ok += good ? 1 : 0;
          (void)c->authHeader();
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(svc_.RequestCount(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(svc_.ConnectionCount(), static_cast<size_t>(kThreads) + 4);
}

// The stop reports of every running job leave at once: all their handles go
// back to the pool, so the next burst reuses the connections instead of
// opening (and, over TLS, handshaking) new ones within the stop's budget.
TEST_F(ClientTest, ABurstOfSixteenRequestsKeepsItsConnections) {
  auto c = NewClient();
  constexpr int kBurst = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  // Each answer waits for the rest of its burst, so all are in flight together.
  svc_.SetHandler("/api/client/v1/jobs/*/complete", [&](const testing::RecordedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return arrived % kBurst == 0; });
    return FakeReply::Json(200, R"({"ok":true})");
  });
  for (int round = 0; round < 2; ++round) {
    std::vector<std::jthread> calls;
    calls.reserve(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      calls.emplace_back([&] { EXPECT_FALSE(c->Complete(ctx_, "job-1", {}).Err); });
    }
  }
  EXPECT_EQ(svc_.ConnectionCount(), static_cast<size_t>(kBurst));
}

}  // namespace
}  // namespace loomcrest::api

namespace loomcrest::api {
namespace {

// TLS is always verified: a self-signed service works only once its
// certificate is trusted, by option or through SSL_CERT_FILE.
TEST(ClientTLSTest, VerifiesTheServiceCertificate) {
  testing::FakeService svc(testing::FakeServiceOptions{.path_prefix = "", .tls = true});
  auto ctx = core::Background();
  {
    testing::ScopedEnv env;
    env.Unset("SSL_CERT_FILE");
    env.Unset("SSL_CERT_DIR");
    auto untrusted = Client::New(svc.BaseURL(), "client-1", "t")->LeaseJob(ctx);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().Message().rfind("POST /api/client/v1/jobs/lease: ", 0), 0U) << untrusted.error();

    ClientOptions opts;
    opts.CAFile = svc.CAFile();
    auto trusted = Client::New(svc.BaseURL(), "client-1", "t", opts)->LeaseJob(ctx);
    EXPECT_TRUE(trusted.has_value()) << trusted.error();
  }
  {
    testing::ScopedEnv env;
    env.Set("SSL_CERT_FILE", svc.CAFile());
    auto trusted = Client::New(svc.BaseURL(), "client-1", "t")->LeaseJob(ctx);
    EXPECT_TRUE(trusted.has_value()) << trusted.error();
  }
  EXPECT_EQ(svc.RequestsTo("/api/client/v1/jobs/lease").size(), 2U);
}

}  // namespace
}  // namespace loomcrest::api
