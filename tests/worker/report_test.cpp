// Completion reports: one attempt and the bounded retry around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/error.h"
#include "internal/worker/report.h"
#include "tests/worker/worker_fixture.h"

namespace loomcrest::worker::wtest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks how a Reporter delivers one job result: which answers it sends again after, how long it
// waits in between, and what it returns and logs. The first test runs a table of scripted answers
// on a clock that advances by itself. The second leaves the clock standing, so that the report
// stays in its retry wait until the test cancels the context. Both read the requests from the fake
// service and the waits from the fake clock.
class ReporterTest : public WorkerTest {};

TEST_F(ReporterTest, SendWithRetryAnswers) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    size_t want_requests;
    std::string want_err;  // "" none, "revoked", or a substring
    std::vector<std::string> want_retry_logs;
    std::vector<core::Duration> want_sleeps;
  };
  const FakeReply e500 = FakeReply::Json(500, R"({"error":"boom"})");
  // The waits are 2 s after the first failure and 5 s after the second. No wait follows the third,
  // so three failures leave two sleeps. A 409 counts as delivered and a 403 for a revoked client
  // ends at once, both without a retry log, while a 200 with an empty body is retried like a 500.
  const std::vector<Case> cases = {
      {"ThreeFailures",
       {e500, e500, e500},
       3,
       "status=500",
       {R"(complete retry 1/3 failed job="j1" attempt="attempt-j1" status=FAILED err=)",
        R"(complete retry 2/3 failed job="j1" attempt="attempt-j1" status=FAILED err=)",
        R"(complete retry 3/3 failed job="j1" attempt="attempt-j1" status=FAILED err=)"},
       {2s, 5s}},
      {"FailureThenOK",
       {e500, FakeReply::Json(200, "{}")},
       2,
       "",
       {R"(complete retry 1/3 failed job="j1" attempt="attempt-j1" status=FAILED err=)"},
       {2s}},
      {"LateComplete409", {FakeReply::Json(409, R"({"error":"attempt_not_open"})")}, 1, "", {}, {}},
      {"Revoked", {FakeReply::Json(403, R"({"error":"CLIENT_REVOKED_OR_MISSING"})")}, 1, "revoked", {}, {}},
      {"EmptyBodyCountsAsFailure",
       {FakeReply::Json(200, ""), FakeReply::Json(200, R"({"ok":true})")},
       2,
       "",
       {R"(complete retry 1/3 failed job="j1" attempt="attempt-j1" status=FAILED err=)"},
       {2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A service, log and clock per row keep queued answers, requests and sleeps of one row out of
    // the next one's counts.
    loomcrest::testing::FakeService svc;
    for (const auto& rep : c.replies) {
      svc.Enqueue(CompletePath("j1"), rep);
    }
    auto logs = std::make_shared<LogCapture>();
    core::SetLogSinks({logs});
    auto clock = std::make_shared<core::FakeClock>();
    clock->SetAutoAdvance(true);
    RunnerOptions o = Options();
    o.API = api::Client::New(svc.BaseURL(), "client-1", "token-1");
    o.Clock = clock;
    const Reporter reporter(o.API, o.ClientID, clock);
    core::Error err = reporter.SendWithRetry(core::Background(), Attempt{"j1", "attempt-j1"},
                                             Report{"FAILED", "missing payload.download", Json::object()});
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err;
    } else if (c.want_err == "revoked") {
      EXPECT_EQ(err, ErrClientRevoked);
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.want_err));
    }
    auto reqs = svc.RequestsTo(CompletePath("j1"));
    EXPECT_EQ(reqs.size(), c.want_requests);
    // A retry must repeat the same bytes, key order and closing newline included, so the bodies
    // are compared as text.
    for (const auto& req : reqs) {
      EXPECT_EQ(
          req.body,
          R"({"client_id":"client-1","attempt_id":"attempt-j1","result":{"status":"FAILED","error":"missing payload.download"}})"
          "\n");
    }
    auto retry_logs = logs->StartingWith("complete retry ");
    // Must be fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(retry_logs.size(), c.want_retry_logs.size());
    for (size_t i = 0; i < retry_logs.size(); ++i) {
      EXPECT_THAT(retry_logs[i], StartsWith(c.want_retry_logs[i]));
    }
    EXPECT_EQ(clock->Sleeps(), c.want_sleeps);
    EXPECT_EQ(logs->StartingWith(R"(complete 409 (late complete), job lost: "j1")").size(),
              c.name == "LateComplete409" ? 1u : 0u);
  }
}

// A stop during the wait before a retry sends the report once more, on a
// context of its own, instead of dropping it; a revocation sends nothing more.
TEST_F(ReporterTest, SendWithRetryMakesOneLastAttemptAfterAStop) {
  for (bool revoked : {false, true}) {
    SCOPED_TRACE(revoked ? "revoked" : "stopped");
    svc_.ClearRequests();
    svc_.Enqueue(CompletePath("j1"), 500, "{}");
    auto clock = std::make_shared<core::FakeClock>();
    const Reporter reporter(api_, "client-1", clock);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    // The task gets its own copy of ctx, while the test keeps the original to cancel it below.
    auto result = std::async(std::launch::async, [&, ctx = ctx] {
      return reporter.SendWithRetry(ctx, Attempt{"j1", "attempt-j1"}, Report{"SUCCESS", "", Json::object()});
    });
    // Cancelling before the retry wait has begun would test a stop during the first request
    // instead.
    ASSERT_TRUE(clock->WaitForWaiters(1));
    // Both branches end the same context; only the cause differs, and it decides whether the last
    // attempt is made.
    if (revoked) {
      ctx->Cancel(ErrClientRevoked);
    } else {
      cancel();
    }
    // The clock is not advanced here, so a result can only come from the cancellation, not from
    // the 2 s running out.
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), revoked ? ErrClientRevoked : core::Error());
    // Only the 500 was queued. The last attempt after a plain stop meets the service's standard
    // answer, which counts as delivered.
    EXPECT_EQ(svc_.RequestsTo(CompletePath("j1")).size(), revoked ? 1u : 2u);
    EXPECT_EQ(clock->Sleeps(), std::vector<core::Duration>{2s});
  }
}

}  // namespace
}  // namespace loomcrest::worker::wtest
