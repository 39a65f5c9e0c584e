// The demo planning service over HTTP, with a fake clock for code, lease and
// claim expiry.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "internal/core/clock.h"
#include "tests/support/temp_dir.h"
#include "tools/demo_service/files.h"
#include "tools/demo_service/pages.h"
#include "tools/demo_service/server.h"

namespace loomcrest::demo {
namespace {

using nlohmann::json;

// What one HTTP call gave. The status stays 0 when no response came at all, which no expected
// status equals.
struct Answer {
  int status = 0;
  json body;
};

// Runs a DemoServer over real HTTP on loopback while its planner reads a fake clock that starts at
// 2024-01-01T00:00:00Z. Expiry is therefore caused by clock_->Advance, without waiting, and times
// in answers can be compared exactly. A test that needs other options calls Make again.
class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(Options()); }

  static PlannerOptions Options() {
    PlannerOptions po;
    // Three different short times, so that a test can tell from the moment of expiry which limit
    // applied: codes 60 s, leases 30 s, dedupe claims 100 s.
    po.code_ttl = std::chrono::seconds(60);
    po.lease = std::chrono::seconds(30);
    po.settings.dedupe_claim_ttl_sec = 100;
    return po;
  }

  void Make(PlannerOptions po) {
    // The old server goes first, and with it its clients and jobs, so credentials from an earlier
    // Pair do not carry over. The clock is not reset: time advanced before stays advanced.
    server_.reset();
    server_ = std::make_unique<DemoServer>(clock_, po, ServerOptions{});
    // Start returns an error that converts to true on failure. A failed ASSERT leaves only Make,
    // not the calling test.
    ASSERT_FALSE(server_->Start());
    // Has to follow Start, because the port is asked from the running server.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
  }

  Answer Post(const std::string& path, const json& body, const std::string& auth = "") {
    httplib::Headers h;
    if (!auth.empty()) {
      h.emplace("Authorization", auth);
    }
    auto res = http_->Post(path.c_str(), h, body.dump(), "application/json");
    if (!res) {
      return {};
    }
    // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing
    // out of the test.
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  Answer Get(const std::string& path, const std::string& auth = "") {
    httplib::Headers h;
    if (!auth.empty()) {
      h.emplace("Authorization", auth);
    }
    auto res = http_->Get(path.c_str(), h);
    if (!res) {
      return {};
    }
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Registers, approves through the pairing page and polls; returns the Authorization value.
  std::string Pair(std::string* client_id = nullptr) {
    Answer start = Post("/api/client/v1/register/start",
                        {{"client_name", "box"}, {"platform", "linux"}, {"arch", "amd64"}, {"version", "0.1.0"}});
    EXPECT_EQ(start.status, 200);
    std::string code = start.body["pairing_code"];
    // Sends what a browser would send from the pairing form, so this route is covered as well as
    // the admin API that other tests use.
    auto page =
        http_->Post("/clients/new", "pairing_code=" + code + "&decision=approve", "application/x-www-form-urlencoded");
    EXPECT_TRUE(page && page->status == 200);
    // Credentials are handed out by one poll only, so id and token must both be taken from this
    // answer.
    Answer poll = Post("/api/client/v1/register/poll", {{"pairing_id", start.body["pairing_id"]}});
    EXPECT_EQ(poll.body["status"], "APPROVED");
    if (client_id != nullptr) {
      *client_id = poll.body["client_id"];
    }
    return "Client " + poll.body["client_id"].get<std::string>() + ":" + poll.body["client_token"].get<std::string>();
  }

  // Queues a job directly on the server object, without HTTP, and returns its id. Jobs with the
  // same key compete for one dedupe claim. The server puts its own address in place of the
  // base_url marker; the file x.bin need not exist for the job to be queued.
  std::string AddJob(const std::string& key) {
    json job = {{"payload",
                 {{"download",
                   {{"instruction",
                     {{"video_url", "{{base_url}}/files/x.bin"},
                      {"dedupe_key", key},
                      {"output", {{"filename_video", "x.bin"}}}}}}}}}};
    Reply r = server_->AddJob(job);
    EXPECT_EQ(r.status, 201);
    return r.body["job_id"];
  }

  // Lives as long as the fixture and is shared with the servers that Make creates one after
  // another.
  std::shared_ptr<core::FakeClock> clock_ =
      std::make_shared<core::FakeClock>(core::TimePoint(std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}));
  std::unique_ptr<DemoServer> server_;
  std::unique_ptr<httplib::Client> http_;
};

// Takes three pairings to their ends: approved and collected, rejected, and left to expire.
TEST_F(DemoServiceTest, PairingCodesPendingApprovedOnceRejectedExpired) {
  json reg = {{"client_name", "box"}, {"platform", "linux"}, {"arch", "amd64"}, {"version", "0.1.0"}};
  Answer start = Post("/api/client/v1/register/start", reg);
  ASSERT_EQ(start.status, 200);
  EXPECT_EQ(start.body["poll_after_seconds"], 2);
  EXPECT_EQ(start.body["expires_at"], "2024-01-01T00:01:00Z");  // fake clock start + 60 s
  json poll = {{"pairing_id", start.body["pairing_id"]}};
  EXPECT_EQ(Post("/api/client/v1/register/poll", poll).body["status"], "PENDING");

  // Approval through the admin API; the credentials leave the service once.
  EXPECT_EQ(Post("/admin/api/pairings/approve", {{"pairing_code", start.body["pairing_code"]}}).status, 200);
  Answer approved = Post("/api/client/v1/register/poll", poll);
  EXPECT_EQ(approved.body["status"], "APPROVED");
  EXPECT_FALSE(approved.body.value("client_id", "").empty());
  EXPECT_EQ(approved.body.value("client_token", "").size(), 64U);
  // The same poll now reads EXPIRED and has no token, so a client that lost the first answer has
  // to register again.
  Answer again = Post("/api/client/v1/register/poll", poll);
  EXPECT_EQ(again.body["status"], "EXPIRED");
  EXPECT_FALSE(again.body.contains("client_token"));

  // A rejected code, and a code that outlived its validity.
  Answer second = Post("/api/client/v1/register/start", reg);
  EXPECT_EQ(Post("/admin/api/pairings/reject", {{"pairing_code", second.body["pairing_code"]}}).status, 200);
  EXPECT_EQ(Post("/api/client/v1/register/poll", {{"pairing_id", second.body["pairing_id"]}}).body["status"],
            "REJECTED");
  Answer third = Post("/api/client/v1/register/start", reg);
  // The code was issued at this clock time with 60 s to live, so advancing exactly 60 s shows that
  // the limit itself already counts as expired.
  clock_->Advance(std::chrono::seconds(60));
  // Approving too late is a conflict (409), and it must not bring the code back: the poll below
  // still reads EXPIRED.
  EXPECT_EQ(Post("/admin/api/pairings/approve", {{"pairing_code", third.body["pairing_code"]}}).status, 409);
  EXPECT_EQ(Post("/api/client/v1/register/poll", {{"pairing_id", third.body["pairing_id"]}}).body["status"], "EXPIRED");
  // An id that was never issued gives 404, unlike a known one that has ended.
  EXPECT_EQ(Post("/api/client/v1/register/poll", {{"pairing_id", "nope"}}).status, 404);
}

TEST_F(DemoServiceTest, AutoApproveAtFirstPoll) {
  PlannerOptions po;
  po.auto_approve = true;
  Make(po);
  // An empty object is enough to register; the descriptive fields are optional. No approval is
  // sent before the poll.
  Answer start = Post("/api/client/v1/register/start", json::object());
  Answer poll = Post("/api/client/v1/register/poll", {{"pairing_id", start.body["pairing_id"]}});
  EXPECT_EQ(poll.body["status"], "APPROVED");
  std::string auth =
      "Client " + poll.body["client_id"].get<std::string>() + ":" + poll.body["client_token"].get<std::string>();
  EXPECT_EQ(Get("/api/client/v1/config", auth).status, 200);
}

TEST_F(DemoServiceTest, EveryCredentialedEndpointRefusesBadCredentialsWith403) {
  std::string id;
  std::string good = Pair(&id);
  std::string other_id;
  std::string other = Pair(&other_id);
  // Revoked before the list is built, so this entry is well formed with a matching token and can
  // fail only because of the revocation.
  ASSERT_EQ(Post("/admin/api/clients/" + other_id + "/revoke", json::object()).status, 200);
  const std::string token = good.substr(good.find(':') + 1);
  const std::vector<std::string> refused = {
      "",                                  // no header
      "Bearer " + token,                   // other scheme
      "Client " + id,                      // no token
      "Client " + id + ":" + token + "x",  // wrong token
      "Client nobody:" + token,            // unknown client
      other,                               // revoked client
  };
  for (const auto& auth : refused) {
    SCOPED_TRACE(auth.substr(0, 12));
    // Job j does not exist and the bodies are empty, yet the answer must be 403 and not 404 or
    // 400: credentials are checked before the job or the body.
    for (const Answer& a : {Get("/api/client/v1/config", auth), Post("/api/client/v1/jobs/lease", json::object(), auth),
                            Post("/api/client/v1/dedupe/claim", json::object(), auth),
                            Post("/api/client/v1/jobs/j/heartbeat", json::object(), auth),
                            Post("/api/client/v1/jobs/j/complete", json::object(), auth)}) {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body["error"], "CLIENT_REVOKED_OR_MISSING");
    }
  }
  Answer cfg = Get("/api/client/v1/config", good);
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body["client_name"], "box");
  EXPECT_EQ(cfg.body["dedupe_claim_ttl_sec"], 100);
  // A JSON null as settings removes the client's configuration. The credentials still work, so the
  // config request then gives 404 and not 403.
  EXPECT_EQ(Post("/admin/api/clients/" + id + "/settings", nullptr).status, 200);
  EXPECT_EQ(Get("/api/client/v1/config", good).status, 404);
}

TEST_F(DemoServiceTest, LeaseHeartbeatCancelComplete) {
  std::string id;
  std::string auth = Pair(&id);
  Answer idle = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
  // With nothing queued the lease call still succeeds: the job is null and the client is told when
  // to ask again.
  EXPECT_TRUE(idle.body["job"].is_null());
  EXPECT_EQ(idle.body["retry_after_seconds"], 5);

  std::string job = AddJob("k");
  Answer lease = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
  ASSERT_EQ(lease.body["job"]["job_id"], job);
  // The marker in the queued URL has been replaced by the server's address by the time a client
  // sees the job.
  EXPECT_EQ(lease.body["job"]["payload"]["download"]["instruction"]["video_url"], server_->BaseURL() + "/files/x.bin");
  std::string att = lease.body["job"]["lease"]["attempt_id"];
  const std::string hb = "/api/client/v1/jobs/" + job + "/heartbeat";
  const std::string done = "/api/client/v1/jobs/" + job + "/complete";

  // The extension counts from the current time and replaces the old end: 00:00:00 plus 600 s is
  // 00:10:00, not 00:10:30 with the first 30 s added.
  Answer beat =
      Post(hb, {{"client_id", id}, {"attempt_id", att}, {"extend_seconds", 600}, {"progress", {{"pct", 3}}}}, auth);
  EXPECT_EQ(beat.status, 200);
  EXPECT_EQ(beat.body["ok"], true);
  EXPECT_EQ(beat.body["lease_expires_at"], "2024-01-01T00:10:00Z");
  // An attempt the job never had is attempt_not_found; one that existed but has ended is
  // attempt_not_open, as other tests show.
  EXPECT_EQ(Post(hb, {{"attempt_id", "att-other"}}, auth).body["error"], "attempt_not_found");

  ASSERT_EQ(Post("/admin/api/jobs/" + job + "/cancel", json::object()).status, 200);
  // The client learns of the cancellation from its next heartbeat, which is refused with 409 and
  // the time of the cancellation.
  Answer canceled = Post(hb, {{"attempt_id", att}, {"extend_seconds", 600}}, auth);
  EXPECT_EQ(canceled.status, 409);
  EXPECT_EQ(canceled.body["error"], "job_canceled");
  EXPECT_EQ(canceled.body["canceled_at"], "2024-01-01T00:00:00Z");

  // The canceled attempt may still deliver one final report, so the client can confirm that it
  // stopped.
  json report = {{"client_id", id},
                 {"attempt_id", att},
                 {"result", {{"status", "CANCELED"}, {"error", "job_canceled"}, {"data", {{"dedupe_key", "k"}}}}}};
  Answer accepted = Post(done, report, auth);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_TRUE(accepted.body.is_object());
  EXPECT_EQ(Post(done, report, auth).status, 409);  // the attempt took its report
  json completions = server_->planner().Completions();
  // Refused reports are recorded as well, with the reason, so both posts appear in order.
  ASSERT_EQ(completions.size(), 2U);
  EXPECT_EQ(completions[0]["outcome"], "accepted");
  EXPECT_EQ(completions[0]["request"]["result"]["status"], "CANCELED");
  EXPECT_EQ(completions[1]["outcome"], "refused: attempt_not_open");
  // A canceled job is never handed out again.
  EXPECT_TRUE(Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth).body["job"].is_null());
}

TEST_F(DemoServiceTest, LeasesExpireWithoutHeartbeatAndALeaseSupersedesTheClientsOpenAttempt) {
  std::string id;
  std::string auth = Pair(&id);
  std::string job = AddJob("k");
  // The default limit of one parallel download applies here, so the next lease call cannot give a
  // second job and replaces this attempt instead.
  std::string first = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth).body["job"]["lease"]["attempt_id"];
  // Leasing again (after a restart) hands out the same job under a new attempt.
  Answer again = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
  ASSERT_EQ(again.body["job"]["job_id"], job);
  std::string second = again.body["job"]["lease"]["attempt_id"];
  EXPECT_NE(first, second);
  const std::string hb = "/api/client/v1/jobs/" + job + "/heartbeat";
  EXPECT_EQ(Post(hb, {{"attempt_id", first}}, auth).body["error"], "attempt_not_open");
  // An extension can also shorten a lease: the attempt had 30 s and now ends 10 s from the current
  // time.
  EXPECT_EQ(Post(hb, {{"attempt_id", second}, {"extend_seconds", 10}}, auth).status, 200);
  // Exactly the extended time, so the heartbeat below arrives at the limit itself and is already
  // too late.
  clock_->Advance(std::chrono::seconds(10));
  Answer late = Post(hb, {{"attempt_id", second}, {"extend_seconds", 10}}, auth);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body["error"], "attempt_not_open");
  // Even a SUCCESS is refused once the lease has run out, since the job may have gone to another
  // client by then.
  Answer report = Post("/api/client/v1/jobs/" + job + "/complete",
                       {{"attempt_id", second}, {"result", {{"status", "SUCCESS"}}}}, auth);
  EXPECT_EQ(report.status, 409);
  // The client_id in the body has to agree with the one in the credentials; otherwise the request
  // is malformed (400), not forbidden.
  EXPECT_EQ(Post("/api/client/v1/jobs/lease", {{"client_id", "someone-else"}}, auth).status, 400);
}

// A client allowed three at once gets three different jobs; a fourth lease
// while it holds three means it lost them, so they are handed out again.
TEST_F(DemoServiceTest, LeasesUpToTheParallelLimitBeforeSuperseding) {
  PlannerOptions po = Options();
  po.settings.max_parallel_downloads = 3;
  Make(po);
  std::string id;
  std::string auth = Pair(&id);
  // Elements of a braced list are evaluated from left to right, so the jobs are queued as a, b, c.
  // The comparison with leased below relies on that and shows that the oldest job is leased first.
  const std::vector<std::string> jobs = {AddJob("a"), AddJob("b"), AddJob("c")};
  std::vector<std::string> leased, attempts;
  for (int i = 0; i < 3; ++i) {
    Answer a = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
    leased.push_back(a.body["job"]["job_id"]);
    attempts.push_back(a.body["job"]["lease"]["attempt_id"]);
  }
  EXPECT_EQ(leased, jobs);
  // All three attempts end at once and their jobs return to the queue, so the oldest one comes out
  // again under a new attempt.
  Answer fourth = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
  EXPECT_EQ(fourth.body["job"]["job_id"], jobs[0]);
  EXPECT_NE(fourth.body["job"]["lease"]["attempt_id"], attempts[0]);
  const std::string hb = "/api/client/v1/jobs/" + jobs[1] + "/heartbeat";
  // The second attempt is closed too, although its job was not the one handed out again.
  EXPECT_EQ(Post(hb, {{"attempt_id", attempts[1]}, {"extend_seconds", 10}}, auth).body["error"], "attempt_not_open");
}

// Revocation, requeueing and lease expiry all end the open attempt the same
// way: the attempt shows why and its job goes back to the queue for others.
TEST_F(DemoServiceTest, AReleasedAttemptQueuesItsJobAgain) {
  struct Case {
    std::string name;
    std::string attempt_state;
    // Ends the open attempt of the given client on the given job; a release ignores the argument
    // it does not need.
    std::function<void(const std::string& client_id, const std::string& job)> release;
  };
  const std::vector<Case> cases = {
      {"revoke", "superseded",
       [&](const std::string& client_id, const std::string&) {
         // A failed ASSERT in a lambda returns from the lambda only; the state checks after the
         // call would then report the case as well.
         ASSERT_EQ(Post("/admin/api/clients/" + client_id + "/revoke", json::object()).status, 200);
       }},
      {"requeue", "superseded",
       [&](const std::string&, const std::string& job) {
         ASSERT_EQ(Post("/admin/api/jobs/" + job + "/requeue", json::object()).status, 200);
       }},
      {"expiry", "expired", [&](const std::string&, const std::string&) { clock_->Advance(std::chrono::seconds(30)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the job looked up as jobs[0] is the only one. The lambdas
    // reach the server through the fixture when they are called, so they use the new one.
    Make(Options());
    std::string first_id;
    std::string first = Pair(&first_id);
    std::string second_id;
    std::string second = Pair(&second_id);
    std::string job = AddJob("k");
    ASSERT_EQ(Post("/api/client/v1/jobs/lease", {{"client_id", first_id}}, first).body["job"]["job_id"], job);
    c.release(first_id, job);
    // In the expiry case no request comes between moving the clock and this snapshot, so a lapsed
    // lease has to show without a client calling in. The 30 s advanced are the lease time from
    // Options.
    json held = server_->planner().Snapshot()["jobs"][0];
    EXPECT_EQ(held["state"], "queued");
    EXPECT_EQ(held["attempts"][0]["state"], c.attempt_state);
    // A different client takes the job, which proves that it is back in the common queue and not
    // reserved for its former holder.
    Answer taken = Post("/api/client/v1/jobs/lease", {{"client_id", second_id}}, second);
    ASSERT_EQ(taken.body["job"]["job_id"], job);
    EXPECT_EQ(server_->planner().Snapshot()["jobs"][0]["state"], "leased");
  }
}

// With retries, a job reported "RETRYABLE_ERROR" is queued again (its report
// kept as the result) until the retries are used up; any other status, or
// no retries, ends it at the first report.
TEST_F(DemoServiceTest, RetryableReportsQueueTheJobAgainUpToTheRetries) {
  struct Case {
    std::string name;
    int64_t retries;
    // Has to be as long as states, since both are read with the same index.
    std::vector<std::string> reports;  // one per lease
    std::vector<std::string> states;   // the job's state after each
  };
  // With 2 retries a job can run three times: the first two failures queue it again and the third
  // ends it. SUCCESS and FAILED end it at once, even with 3 retries left.
  const std::vector<Case> cases = {
      {"NoRetries", 0, {"RETRYABLE_ERROR"}, {"done"}},
      {"RetriesUsedUp", 2, {"RETRYABLE_ERROR", "RETRYABLE_ERROR", "RETRYABLE_ERROR"}, {"queued", "queued", "done"}},
      {"SuccessOnRetry", 3, {"RETRYABLE_ERROR", "SUCCESS"}, {"queued", "done"}},
      {"FailedIsFinal", 3, {"FAILED"}, {"done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerOptions po = Options();
    po.retries = c.retries;
    Make(po);
    std::string id;
    std::string auth = Pair(&id);
    std::string job = AddJob("k");
    for (size_t i = 0; i < c.reports.size(); ++i) {
      Answer lease = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
      ASSERT_EQ(lease.body["job"]["job_id"], job);
      json report = {{"attempt_id", lease.body["job"]["lease"]["attempt_id"]},
                     {"result", {{"status", c.reports[i]}, {"error", "http_incomplete"}}}};
      ASSERT_EQ(Post("/api/client/v1/jobs/" + job + "/complete", report, auth).status, 200);
      json state = server_->planner().Snapshot()["jobs"][0];
      EXPECT_EQ(state["state"], c.states[i]) << i;
      // Also holds while the job is queued again: the latest report stays visible until the next
      // one replaces it.
      EXPECT_EQ(state["result"]["status"], c.reports[i]);
    }
    // A finished job must not come back. As it was the only one, the queue is empty.
    EXPECT_TRUE(Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth).body["job"].is_null());
  }
}

// Start returns once the accept loop runs, so an immediate Stop ends it.
TEST(DemoServerTest, StopsRightAfterStart) {
  // Repeated because a race between starting and stopping would show only now and then.
  for (int i = 0; i < 20; ++i) {
    DemoServer server(core::RealClock(), PlannerOptions{}, ServerOptions{});
    ASSERT_FALSE(server.Start());
    server.Stop();
  }
}

TEST_F(DemoServiceTest, DedupeClaimsInProgressSucceededAndExpired) {
  std::string id;
  std::string auth = Pair(&id);
  // Two jobs with one dedupe key. The first client leases a, the older one, and the second client
  // then gets b.
  std::string a = AddJob("same");
  std::string b = AddJob("same");
  auto lease = [&] { return Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth).body["job"]; };
  auto claim = [&](const json& job) {
    return Post("/api/client/v1/dedupe/claim",
                {{"job_id", job["job_id"]},
                 {"attempt_id", job["lease"]["attempt_id"]},
                 {"dedupe_key", "same"},
                 {"ttl_seconds", 50},
                 {"quality", json::object()}},
                auth);
  };
  json job_a = lease();
  Answer first = claim(job_a);
  EXPECT_EQ(first.body["status"], "CLAIMED");
  // The requested 50 s count, not the 100 s from the settings.
  EXPECT_EQ(first.body["lease_expires_at"], "2024-01-01T00:00:50Z");
  // Claiming again from the same attempt must not read IN_PROGRESS, so a client can repeat a claim
  // without blocking itself.
  EXPECT_EQ(claim(job_a).body["status"], "CLAIMED");  // the holder may claim again

  // A second client's job with the same key sees the claim in progress, until it expires.
  std::string id2;
  std::string auth2 = Pair(&id2);
  json job_b = Post("/api/client/v1/jobs/lease", {{"client_id", id2}}, auth2).body["job"];
  ASSERT_EQ(job_b["job_id"], b);
  // Claims for the second client without naming a duration; called once before and once after the
  // first job succeeds.
  auto claim_b = [&] {
    return Post("/api/client/v1/dedupe/claim",
                {{"job_id", b}, {"attempt_id", job_b["lease"]["attempt_id"]}, {"dedupe_key", "same"}}, auth2);
  };
  EXPECT_EQ(claim_b().body["status"], "IN_PROGRESS");

  Answer ok = Post("/api/client/v1/jobs/" + a + "/complete",
                   {{"attempt_id", job_a["lease"]["attempt_id"]},
                    {"result", {{"status", "SUCCESS"}, {"data", {{"bytes", 5}, {"reason", "X"}}}}}},
                   auth);
  ASSERT_EQ(ok.status, 200);
  // The key is now settled, so the second client gets the first job's id and result instead of a
  // claim, although the 50 s have not passed.
  Answer served = claim_b();
  EXPECT_EQ(served.body["status"], "ALREADY_SUCCEEDED");
  EXPECT_EQ(served.body["result_job_id"], a);
  EXPECT_EQ(served.body["result"]["data"]["bytes"], 5);
  // The second client has to finish b first. With a limit of one, its next lease would otherwise
  // hand out b again and not d.
  ASSERT_EQ(Post("/api/client/v1/jobs/" + b + "/complete",
                 {{"attempt_id", job_b["lease"]["attempt_id"]}, {"result", {{"status", "SUCCESS"}}}}, auth2)
                .status,
            200);

  // An expired claim of an unfinished job no longer blocks others.
  std::string c = AddJob("other");
  // Queued after c with the same key, so the first client leases c and d is left for the second.
  std::string d = AddJob("other");
  json job_c = lease();
  ASSERT_EQ(job_c["job_id"], c);
  ASSERT_EQ(
      Post("/api/client/v1/dedupe/claim",
           {{"job_id", c}, {"attempt_id", job_c["lease"]["attempt_id"]}, {"dedupe_key", "other"}, {"ttl_seconds", 5}},
           auth)
          .body["status"],
      "CLAIMED");
  json job_d = Post("/api/client/v1/jobs/lease", {{"client_id", id2}}, auth2).body["job"];
  ASSERT_EQ(job_d["job_id"], d);
  // 6 s is past the 5 s claim but within the 30 s lease. The attempt on c is still open, so only
  // the end of the claim can explain why d may claim.
  clock_->Advance(std::chrono::seconds(6));
  EXPECT_EQ(Post("/api/client/v1/dedupe/claim",
                 {{"job_id", d}, {"attempt_id", job_d["lease"]["attempt_id"]}, {"dedupe_key", "other"}}, auth2)
                .body["status"],
            "CLAIMED");
}

TEST_F(DemoServiceTest, RecordsKeepNoCredentials) {
  // Pairing makes three requests (start, approval form, poll); the config request below is the
  // fourth, the only one of them that sends the token in a header.
  std::string auth = Pair();
  std::string token = auth.substr(auth.find(':') + 1);
  Get("/api/client/v1/config", auth);
  // An exchange is recorded just after its answer went out, so the last one may lag.
  for (uint64_t seen = server_->planner().Version(); server_->Requests(0).size() < 4;
       seen = server_->planner().Version()) {
    // The version is read before the records are counted, so a record that arrives in between has
    // already moved it on and is not missed by the wait. After 5 s without a change the test
    // fails.
    ASSERT_TRUE(server_->planner().WaitForChange(seen, std::chrono::milliseconds(5000)));
  }
  Answer log = Get("/admin/api/requests");
  ASSERT_EQ(log.status, 200);
  EXPECT_GE(log.body["requests"].size(), 4U);
  // Searches the whole serialized answer, so the token is found in whatever field it might appear,
  // in headers as well as bodies.
  EXPECT_EQ(log.body.dump().find(token), std::string::npos);
  EXPECT_EQ(Get("/admin/api/state").body.dump().find(token), std::string::npos);
  // The page is built as HTML and not from the JSON answer, so it needs a check of its own.
  auto page = http_->Get("/admin");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find(token), std::string::npos);
}

TEST_F(DemoServiceTest, FormsFromAnotherSiteAreRefused) {
  std::string id;
  Pair(&id);
  // Browsers send the Origin of the page that made a request. The other tests send none and are
  // accepted.
  httplib::Headers foreign = {{"Origin", "http://evil.example"}};
  auto res = http_->Post(("/admin/api/clients/" + id + "/revoke").c_str(), foreign, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // The status alone would not show that nothing happened, so the client must also still be
  // unrevoked.
  EXPECT_TRUE(server_->planner().Snapshot()["clients"][0]["revoked_at"].is_null());
}

TEST_F(DemoServiceTest, OnlyItsOwnHostNamesAreServed) {
  struct Case {
    std::string host;
    int status;
  };
  const std::string port = std::to_string(server_->Port());
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"evil.example:" + port, 403},  // a page that rebound its own name to 127.0.0.1
      {"127.0.0.1.evil.example:" + port, 403},
      {"127.0.0.1:1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto res = http_->Get("/admin/api/state", {{"Host", c.host}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The rebinding page's own origin matches its Host; the Host rule still refuses it.
    auto post =
        http_->Post("/admin/api/jobs", {{"Host", c.host}, {"Origin", "http://" + c.host}}, "{}", "application/json");
    ASSERT_TRUE(post);
    // An empty job may be turned down for other reasons, so only the question whether the answer
    // is 403 is compared.
    EXPECT_EQ(post->status == 403, c.status == 403);
  }
}

TEST(DemoFilesTest, PathsOnlyFromItsOwnFolder) {
  loomcrest::testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "demo");
  loomcrest::testing::WriteFile(tmp / "demo" / "pack.bin", "inside");
  loomcrest::testing::WriteFile(tmp / "secret.txt", "outside");
  // A link inside the folder that points outside it. Its name looks harmless, so links have to be
  // resolved before the folder check.
  std::filesystem::create_symlink(tmp / "secret.txt", tmp / "demo" / "link.bin");
  DemoFiles files((tmp / "demo").string());
  // A relative path is taken from the folder given to DemoFiles, not from the working directory.
  EXPECT_FALSE(files.Add({{"name", "ok.bin"}, {"path", "pack.bin"}}));
  ASSERT_NE(files.Find("ok.bin"), nullptr);
  EXPECT_EQ(*files.Find("ok.bin")->content, "inside");
  // One path for each way out: absolute, through the parent folder, through a link and to a system
  // file. The last is the folder itself, which is not a file.
  for (const std::string& path : {(tmp / "secret.txt").string(), std::string("../secret.txt"), std::string("link.bin"),
                                  std::string("/etc/passwd"), std::string(".")}) {
    SCOPED_TRACE(path);
    core::Error err = files.Add({{"name", "bad.bin"}, {"path", path}});
    ASSERT_TRUE(err);
    // A refused entry must leave nothing registered under its name.
    EXPECT_EQ(files.Find("bad.bin"), nullptr);
  }
  // Without a folder no path is allowed, not even the file that was accepted above.
  DemoFiles without_folder;
  EXPECT_TRUE(without_folder.Add({{"name", "x.bin"}, {"path", (tmp / "demo" / "pack.bin").string()}}));
}

TEST_F(DemoServiceTest, ServesByteRanges) {
  ASSERT_FALSE(server_->files().Add({{"name", "x.bin"}, {"size", 1000}}));
  // The content follows from name and size alone, so the test can compute what the server has to
  // send.
  const std::string content = GenerateContent("x.bin", 1000);
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are included: 10-19 is ten bytes. A leading minus counts from the end, so
  // -100 of 1000 bytes is 900-999. A start at 1000 is one past the last byte and gives 416 with
  // only the total size.
  const std::vector<Case> cases = {
      {"", 200, content, ""},
      {"bytes=400-", 206, content.substr(400), "bytes 400-999/1000"},
      {"bytes=10-19", 206, content.substr(10, 10), "bytes 10-19/1000"},
      {"bytes=-100", 206, content.substr(900), "bytes 900-999/1000"},
      {"bytes=1000-", 416, "", "bytes */1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers h;
    if (!c.range.empty()) {
      h.emplace("Range", c.range);
    }
    auto res = http_->Get("/files/x.bin", h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Compared inside EXPECT_TRUE, so a mismatch does not print the binary content.
    EXPECT_TRUE(res->body == c.body);
    EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
  }
  auto missing = http_->Get("/files/none.bin");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(server_->Requests(0).back()["status"], 404);
}

// Jobs for the service's own files carry the file's hash; the rest stay as given.
TEST_F(DemoServiceTest, OwnFilesJobsCarryTheirSha256) {
  ASSERT_FALSE(server_->files().Add({{"name", "own.bin"}, {"size", 5000}}));
  const std::string own_sha = server_->files().Find("own.bin")->sha256;
  // Has the length of a SHA-256 but is not the file's, which shows that a given hash is neither
  // checked nor replaced when the job is added.
  const std::string given(64, 'A');
  struct Case {
    const char* name;
    json instruction;
    json want;  // the instruction's "sha256"; null: none
  };
  // A hash is added only when the URL is the base_url marker, /files/ and exactly the name of a
  // known file, and the mode is missing or "single". A query string already breaks the match.
  const std::vector<Case> cases = {
      {"own file", {{"video_url", "{{base_url}}/files/own.bin"}}, own_sha},
      {"own file, mode single", {{"mode", "single"}, {"video_url", "{{base_url}}/files/own.bin"}}, own_sha},
      {"own hash kept", {{"video_url", "{{base_url}}/files/own.bin"}, {"sha256", given}}, given},
      {"foreign URL", {{"video_url", "http://mirror.invalid/files/own.bin"}}, nullptr},
      {"unknown own file", {{"video_url", "{{base_url}}/files/none.bin"}}, nullptr},
      {"beyond the file", {{"video_url", "{{base_url}}/files/own.bin?x=1"}}, nullptr},
      {"xdcc", {{"mode", "xdcc"}, {"video_url", "{{base_url}}/files/own.bin"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = server_->AddJob({{"payload", {{"download", {{"instruction", c.instruction}}}}}});
    ASSERT_EQ(r.status, 201);
    const auto& ins = r.body["payload"]["download"]["instruction"];
    // The contains check comes first because reading a missing key through a const reference is
    // undefined. A missing hash is compared as null.
    EXPECT_EQ(ins.contains("sha256") ? json::parse(ins["sha256"].dump()) : json(), c.want);
  }
  // An explicit null asks for no check and stays null.
  Reply off = server_->AddJob(
      {{"payload",
        {{"download", {{"instruction", {{"video_url", "{{base_url}}/files/own.bin"}, {"sha256", nullptr}}}}}}}});
  EXPECT_TRUE(off.body["payload"]["download"]["instruction"]["sha256"].is_null());

  // What the client leases is what was queued.
  std::string id;
  std::string auth = Pair(&id);
  // The oldest job is leased first, so this is the one from the first case, which carries own_sha.
  Answer lease = Post("/api/client/v1/jobs/lease", {{"client_id", id}}, auth);
  EXPECT_EQ(lease.body["job"]["payload"]["download"]["instruction"]["sha256"], own_sha);
}

// The sha256 of a SUCCESS is checked against the job's, kept on the job and
// its attempt, and shown on the admin page.
TEST_F(DemoServiceTest, ReportedSha256IsCheckedAndShown) {
  ASSERT_FALSE(server_->files().Add({{"name", "own.bin"}, {"size", 5000}}));
  const std::string own_sha = server_->files().Find("own.bin")->sha256;
  struct Case {
    const char* name;
    std::string status;
    json data;
    json want;  // the job's "checksum"
    std::string shown;
  };
  std::string upper = own_sha;
  // The parameter is unsigned char because toupper is undefined for negative values.
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // Letter case does not matter, and a hash that is not a string counts as wrong. Without a hash,
  // or with a status other than SUCCESS, there is no verdict at all: the checksum is null and the
  // page shows neither text.
  const std::vector<Case> cases = {
      {"match", "SUCCESS", {{"sha256", own_sha}}, "match", "Prüfsumme stimmt"},
      {"match in upper case", "SUCCESS", {{"sha256", upper}}, "match", "Prüfsumme stimmt"},
      {"wrong hash", "SUCCESS", {{"sha256", std::string(64, '0')}}, "mismatch", "Prüfsumme falsch"},
      {"hash not a text", "SUCCESS", {{"sha256", 7}}, "mismatch", "Prüfsumme falsch"},
      {"no hash reported", "SUCCESS", {{"bytes", 5000}}, nullptr, ""},
      {"not a success", "RETRYABLE_ERROR", {{"sha256", std::string(64, '0')}}, nullptr, ""},
  };
  std::string client;
  std::string auth = Pair(&client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply added = server_->AddJob(
        {{"payload", {{"download", {{"instruction", {{"video_url", "{{base_url}}/files/own.bin"}}}}}}}});
    const std::string job = added.body["job_id"];
    // The report of the previous case ended its job, so the new job is the only one waiting.
    Answer lease = Post("/api/client/v1/jobs/lease", {{"client_id", client}}, auth);
    ASSERT_EQ(lease.body["job"]["job_id"], job);
    json report = {{"attempt_id", lease.body["job"]["lease"]["attempt_id"]},
                   {"result", {{"status", c.status}, {"error", ""}, {"data", c.data}}}};
    // A wrong hash does not refuse the report; it is accepted with 200 and the mismatch is only
    // noted.
    ASSERT_EQ(Post("/api/client/v1/jobs/" + job + "/complete", report, auth).status, 200);

    json state = Get("/admin/api/state").body;
    json j;
    // The server is kept for all cases and its jobs pile up, so the current one has to be picked
    // by id.
    for (const auto& item : state["jobs"]) {
      if (item["job_id"] == job) {
        j = item;
      }
    }
    EXPECT_EQ(j["checksum"], c.want);
    EXPECT_EQ(j["attempts"].back()["checksum"], c.want);
    auto page = http_->Get("/admin");
    ASSERT_TRUE(page);
    size_t row = page->body.find("<code>" + job + "</code>");
    ASSERT_NE(row, std::string::npos);
    // Cuts out the table row from this job's id to the next row end, so the words in rows of
    // earlier cases do not count.
    std::string cells = page->body.substr(row, page->body.find("</tr>", row) - row);
    for (std::string_view word : {"Prüfsumme stimmt", "Prüfsumme falsch"}) {
      // Checks both texts each time: the expected one must be there and the other must not. An
      // empty shown expects neither.
      EXPECT_EQ(cells.find(word) != std::string::npos, word == c.shown) << word;
    }
  }
}

TEST(DemoPagesTest, PairingPageEscapesTheCode) {
  // The code is put into the page as given by the caller, so markup in it has to come out as
  // visible text and not as an element.
  std::string page = PairingPage("<script>x</script>", std::nullopt, "");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace loomcrest::demo
