#include "internal/app/pairing.h"

#include "internal/app/service_impl.h"
#include "internal/core/format.h"
#include "internal/core/timefmt.h"

namespace loomcrest::app {

core::Duration pairingPollInterval(int64_t poll_after_seconds, core::Duration current) {
  return poll_after_seconds > 0 ? core::Duration(std::chrono::seconds(poll_after_seconds)) : current;
}

std::string pairingPageURL(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  return std::string(base_url) + "/clients/new";
}

namespace {

// Ends the flow's run when it is still current, whatever way the flow ends.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

void Service::Impl::pairAndMaybeRun(const core::ContextPtr& ctx, uint64_t id) {
  ScopeExit cleanup([this, id] {
    // Still current here means no worker ran: the flow ended by itself.
    std::function<void()> cancel;
    ifCurrent(id, [&] {
      const bool was_running = running_;
      cancel = clearRunLocked();
      if (was_running && state_) {
        state_->SetRunning(false);
      }
    });
    if (cancel) {
      cancel();
    }
  });

  // Failures of a flow that a later Start replaced stay out of the status.
  auto fail = [&](const core::Error& err, bool also_error) {
    ifLatest(id, [&] {
      state_->PairingFailed(err);
      if (also_error) {
        state_->Error(err);
      }
    });
  };

  std::string base_url;
  {
    std::lock_guard lock(*mu_);
    base_url = cfg_->ServerBaseURL;
  }
  const auto client = api::Client::New(base_url, "", "", pairing_client_);
  const std::string arch = normalizeArch(buildArch());
  const std::string page_url = pairingPageURL(base_url);

  for (;;) {
    if (ctx->Done()) {
      return;
    }
    api::RegisterStartRequest start_req;
    {
      std::lock_guard lock(*mu_);
      start_req.ClientName = cfg_->ClientName;
    }
    start_req.Platform = buildPlatform();
    start_req.Arch = arch;
    start_req.Version = version_;
    auto started = client->RegisterStart(ctx, start_req);
    if (!started) {
      fail(started.error(), true);
      return;
    }
    if (!ifCurrent(id, [&] { state_->StartPairing(started->PairingCode, page_url, started->ExpiresAt); })) {
      return;
    }
    core::Duration interval = pairingPollInterval(started->PollAfterSeconds, kDefaultPairingPoll);

    bool renew = false;
    while (!renew) {
      if (clock_->Sleep(ctx, interval)) {
        return;  // cancelled while waiting: end quietly
      }
      auto polled = client->RegisterPoll(ctx, api::RegisterPollRequest{started->PairingID});
      if (!polled) {
        fail(polled.error(), true);
        return;
      }
      const std::string& status = polled->Status;
      if (status == "PENDING") {
        if (!ifCurrent(id, [&] { state_->PairingPending(kPairingWaiting); })) {
          return;
        }
        interval = pairingPollInterval(polled->PollAfterSeconds, interval);
        continue;
      }
      if (status == "EXPIRED" || status == "REJECTED") {
        const std::string_view text = status == "EXPIRED" ? kPairingExpired : kPairingRejected;
        if (!ifCurrent(id, [&] { state_->PairingPending(text); })) {
          return;
        }
        renew = true;
        continue;
      }
      if (status != "APPROVED") {
        fail(core::Errorf("unknown pairing status: {}", status), false);
        return;
      }
      if (core::IsBlank(polled->ClientID) || core::IsBlank(polled->ClientToken)) {
        fail(core::NewError("pairing approved but credentials missing"), false);
        return;
      }

      const core::Time paired_at = core::Time::UTC(clock_->Now());
      config::Config copy;
      {
        std::lock_guard lock(*mu_);
        if (run_id_ != id) {
          return;  // paused or replaced after the answer: nothing is stored
        }
        cfg_->ClientID = polled->ClientID;
        cfg_->ClientToken = polled->ClientToken;
        cfg_->PairedAt = paired_at;
        cfg_->RevokedAt.reset();
        if (api_) {
          api_->SetCredentials(polled->ClientID, polled->ClientToken);
        }
        running_ = true;
        copy = *cfg_;
      }
      if (core::Error err = config::Persist(copy)) {
        fail(err, false);
        return;
      }

      WorkerRun worker;
      bool current = false;
      {
        std::lock_guard lock(*mu_);
        current = run_id_ == id;
        if (current || last_run_id_ == id) {
          state_->PairingApproved(copy.ClientID);
          state_->SetIdentity(copy.ServerBaseURL, copy.ClientID);
        }
        if (current) {
          state_->SetRunning(true);
          worker = factory_ ? factory_(state_) : nullptr;
        }
      }
      if (current) {
        run(worker, ctx, id);
      }
      return;
    }
  }
}

}  // namespace loomcrest::app
