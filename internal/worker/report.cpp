/*
 * Delivers a job's ending to the service and decides whether to try again. SendWithRetry repeats
 * Send while its context lives; once that ends, LastAfterStop takes over and, like SendAfterStop,
 * goes through OnceAfterStop on a fresh context. The observer hears of the outcome before the
 * first request, so repeated attempts do not count it twice.
 */
#include "internal/worker/report.h"

#include <array>
#include <utility>

#include "internal/core/format.h"
#include "internal/core/log.h"

namespace loomcrest::worker {

using namespace std::chrono_literals;
using core::Error;
using core::Logf;
using core::Quote;

const Error ErrClientRevoked = core::NewError("client revoked or deleted by server");

namespace {
// The length sets the number of attempts. The first entry is not slept on, as the loop skips the
// wait for attempt 0.
constexpr std::array<core::Duration, 3> kCompleteDelays = {0s, 2s, 5s};
}  // namespace

Reporter::Reporter(api::ClientPtr api, std::string client_id, std::shared_ptr<core::Clock> clock,
                   std::shared_ptr<observe::Observer> observer)
    : api_(std::move(api)),
      client_id_(std::move(client_id)),
      clock_(std::move(clock)),
      obs_(observer ? std::move(observer) : std::make_shared<observe::NopObserver>()) {}

Error Reporter::Send(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const {
  api::CompleteRequest req;
  req.ClientID = client_id_;
  req.AttemptID = job.AttemptID;
  req.Result.Status = report.Status;
  req.Result.Error = report.Error;
  // Data that is not a JSON object, such as null, goes out as {}.
  req.Result.Data = report.Data.is_object() ? report.Data : core::json::Json::object();
  const api::CallResult res = api_->Complete(ctx, job.JobID, std::move(req));
  // A 409 is a proper answer from the service, so the observer sees that call as a success.
  obs_->ServiceCallEnded(observe::ServiceCall::kReport, !res.Err || res.Status == 409);
  if (api::IsRevoked(res.Err)) {
    return ErrClientRevoked;
  }
  if (res.Status == 409) {
    Logf("complete 409 (late complete), job lost: {}", Quote(job.JobID));
    return {};
  }
  return res.Err;
}

Error Reporter::SendWithRetry(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const {
  obs_->OutcomeReported(report.Status);
  Error last;
  const int attempts = static_cast<int>(kCompleteDelays.size());
  for (int i = 0; i < attempts; ++i) {
    // A non-nil result means ctx ended during the wait, which leaves the report still unsent.
    if (i > 0 && clock_->Sleep(ctx, kCompleteDelays[i])) {
      return LastAfterStop(ctx, job, report);
    }
    last = Send(ctx, job, report);
    // Nil covers the 409 case too, since Send has already turned it into nil.
    if (!last || last == ErrClientRevoked) {
      return last;
    }
    if (ctx->Done()) {
      return LastAfterStop(ctx, job, report);  // the stop cut the request short
    }
    Logf("complete retry {}/{} failed job={} attempt={} status={} err={}", i + 1, attempts, Quote(job.JobID),
         Quote(job.AttemptID), report.Status, last);
  }
  return last;
}

Error Reporter::SendAfterStop(const Attempt& job, const Report& report) const {
  obs_->OutcomeReported(report.Status);
  return OnceAfterStop(job, report);
}

Error Reporter::LastAfterStop(const core::ContextPtr& ctx, const Attempt& job, const Report& report) const {
  if (ctx->Err() == ErrClientRevoked) {
    return ErrClientRevoked;  // the service no longer hears this client
  }
  return OnceAfterStop(job, report);
}

Error Reporter::OnceAfterStop(const Attempt& job, const Report& report) const {
  // Built on Background because the caller's context is already cancelled and would end this
  // request too.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), clock_, kAfterStopTimeout);
  Error err = Send(ctx, job, report);
  cancel();
  if (err && err != ErrClientRevoked) {
    Logf("complete retry {}/{} failed job={} attempt={} status={} err={}", 1, 1, Quote(job.JobID), Quote(job.AttemptID),
         report.Status, err);
  }
  return err;
}

}  // namespace loomcrest::worker
