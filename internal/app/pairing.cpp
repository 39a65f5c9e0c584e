/*
 * Obtains credentials for a client that has none, then uses the same thread to run the worker. An
 * outer loop requests codes and an inner one polls each code: a code that must be renewed goes
 * back to the outer loop, an approval leaves both and is stored. A Pause or a later Start can end
 * the flow at any moment, so status changes first check the run id under the service lock.
 * Requests, waits and the worker itself run without that lock.
 */
#include "internal/app/pairing.h"

#include "internal/app/service_impl.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/scope_exit.h"
#include "internal/core/timefmt.h"
#include "internal/runtime/config.h"
#include "internal/texts/words.h"

namespace loomcrest::app {

// With no suggestion at the start the wait is the 3 s default; a pending answer suggesting 10
// changes it to ServiceWait(10), and a later one with 0 keeps that.
core::Duration pairingPollInterval(int64_t poll_after_seconds, core::Duration current) {
  return poll_after_seconds > 0 ? runtime::ServiceWait(poll_after_seconds) : current;
}

std::string pairingPageURL(std::string_view base_url) {
  // Strips every trailing slash, not just one: "base//" gives "base/clients/new".
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.remove_suffix(1);
  }
  return std::string(base_url) + "/clients/new";
}

std::string normalizeArch(std::string_view name) {
  const std::string key = core::ToLowerASCII(core::TrimSpace(name));
  if (key == "386" || key == "x86" || key == "i386" || key == "i686") {
    return "386";
  }
  if (key == "arm") {
    return "arm";
  }
  if (key == "amd64" || key == "x86_64") {
    return "amd64";
  }
  if (key == "arm64" || key == "aarch64") {
    return "arm64";
  }
  // Unknown names go back exactly as given, neither trimmed nor lowercased; "riscv64" passes
  // through this way, while " X86_64 " has already become "amd64".
  return std::string(name);
}

std::string buildPlatform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Chosen by compiler macros, so it names the build's target and not the machine: a 32-bit x86
// build on a 64-bit system yields "i386", which normalizeArch turns into "386".
std::string buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// Runs on a thread made by Start. The cleanup comes first so that every return below clears
// pairing_; if it stayed set, later calls to Start would do nothing. When a worker ran, run() has
// already cleared the run and the cleanup finds nothing current.
void Service::Impl::pairAndMaybeRun(const core::ContextPtr& ctx, uint64_t id) {
  // Ends the flow's run when it is still current, whatever way the flow ends.
  core::ScopeExit cleanup([this, id] {
    // Still current here means no worker ran: the flow ended by itself.
    std::function<void()> cancel;
    ifCurrent(id, [&] {
      const bool was_running = running_;
      cancel = clearRunLocked();
      if (was_running) {
        state_->SetRunning(false);
      }
    });
    if (cancel) {
      cancel();
    }
  });

  std::string base_url;
  {
    std::lock_guard lock(*mu_);
    base_url = cfg_->ServerBaseURL;
  }
  const auto client = api::Client::New(base_url, "", "", pairing_client_);
  const std::string page_url = pairingPageURL(base_url);

  std::optional<api::RegisterPollResponse> approved;
  // A copy, because the policy is const and each flow needs its own delay sequence. The default
  // one only fills the variable: retryAfterFailure draws no delay from it when the policy has no
  // retry.
  worker::Backoff backoff = pairing_policy_.retry.value_or(worker::Backoff{});
  while (!approved) {
    if (ctx->Done()) {
      return;
    }
    api::RegisterStartRequest start_req;
    {
      // Read again for each code, so a client name changed during pairing reaches the next
      // request. The lock is dropped before the request goes out.
      std::lock_guard lock(*mu_);
      start_req.ClientName = cfg_->ClientName;
    }
    start_req.Platform = buildPlatform();
    start_req.Arch = normalizeArch(buildArch());
    start_req.Version = version_;
    auto started = client->RegisterStart(ctx, start_req);
    if (!started) {
      if (retryAfterFailure(ctx, id, started.error(), &backoff)) {
        continue;
      }
      return;
    }
    // False when the flow was paused or replaced during the request; the new code is then dropped
    // without being shown.
    if (!ifCurrent(id, [&] { state_->StartPairing(started->PairingCode, page_url, started->ExpiresAt); })) {
      return;
    }
    if (pollCode(ctx, id, *client, *started, &approved, &backoff) == PollOutcome::kEnd) {
      return;
    }
  }
  finishApproval(ctx, id, *approved);
}

Service::Impl::PollOutcome Service::Impl::pollCode(const core::ContextPtr& ctx, uint64_t id, api::Client& client,
                                                   const api::RegisterStartResponse& started,
                                                   std::optional<api::RegisterPollResponse>* approved,
                                                   worker::Backoff* backoff) {
  core::Duration interval = pairingPollInterval(started.PollAfterSeconds, kDefaultPairingPoll);
  for (;;) {
    if (clock_->Sleep(ctx, interval)) {
      return PollOutcome::kEnd;  // cancelled while waiting: end quietly
    }
    auto polled = client.RegisterPoll(ctx, api::RegisterPollRequest{started.PairingID});
    if (!polled) {
      // A new code after the wait: the old one may have expired meanwhile.
      return retryAfterFailure(ctx, id, polled.error(), backoff) ? PollOutcome::kRenew : PollOutcome::kEnd;
    }
    // Reset after an answered poll and not after RegisterStart: a service that hands out codes but
    // fails their polls does not restart the delay sequence.
    backoff->Reset();
    const std::string& status = polled->Status;
    if (status == "PENDING") {
      if (!ifCurrent(id, [&] { state_->PairingPending(texts::kPairingWaiting); })) {
        return PollOutcome::kEnd;
      }
      interval = pairingPollInterval(polled->PollAfterSeconds, interval);
      continue;
    }
    if (status == "EXPIRED" || status == "REJECTED") {
      const std::string_view text = status == "EXPIRED" ? texts::kPairingExpired : texts::kPairingRejected;
      // Both cases renew without a wait: approved is still empty, so the caller's loop requests
      // another code at once.
      return ifCurrent(id, [&] { state_->PairingPending(text); }) ? PollOutcome::kRenew : PollOutcome::kEnd;
    }
    // An unknown status ends the flow even when the policy retries, since only failed requests go
    // through retryAfterFailure.
    if (status != "APPROVED") {
      pairingFailed(id, core::Errorf("unknown pairing status: {}", status), false);
      return PollOutcome::kEnd;
    }
    if (core::IsBlank(polled->ClientID) || core::IsBlank(polled->ClientToken)) {
      pairingFailed(id, core::NewError("pairing approved but credentials missing"), false);
      return PollOutcome::kEnd;
    }
    *approved = std::move(*polled);
    return PollOutcome::kApproved;
  }
}

bool Service::Impl::retryAfterFailure(const core::ContextPtr& ctx, uint64_t id, const core::Error& err,
                                      worker::Backoff* backoff) {
  const bool retry = pairing_policy_.retry.has_value() && !ctx->Done();
  if (!retry) {
    pairingFailed(id, err, true);
    return false;
  }
  const core::Duration wait = backoff->Next();
  core::Logf("pairing failed: {}; new attempt in {}", err, core::FormatDuration(wait));
  ifLatest(id, [&] {
    state_->PairingFailed(err);
    state_->Error(err);
  });
  // Sleep returns an error when ctx ends first, so a Pause during the wait gives false and ends
  // the flow.
  return clock_->Sleep(ctx, wait).IsNil();
}

void Service::Impl::pairingFailed(uint64_t id, const core::Error& err, bool also_error) {
  // Said on standard error too: without a window nothing else would show it.
  core::Logf("pairing failed: {}", err);
  // Failures of a flow that a later Start replaced stay out of the status.
  const bool latest = ifLatest(id, [&] {
    state_->PairingFailed(err);
    if (also_error) {
      state_->Error(err);
    }
  });
  // Called after ifLatest has released the lock, so the callback may use the service's methods.
  // Unless the flow was stopped, its run is still current here, because the cleanup in
  // pairAndMaybeRun comes later; a Start from the callback then does nothing.
  if (latest && pairing_policy_.on_failed) {
    pairing_policy_.on_failed(err);
  }
}

void Service::Impl::finishApproval(const core::ContextPtr& ctx, uint64_t id, const api::RegisterPollResponse& polled) {
  const core::Time paired_at = core::Time::UTC(clock_->Now());
  WorkerRun worker;
  bool current = false;
  core::Error err;
  {
    // Memory and file change together under the lock, like every other
    // writer of the configuration. The service issued these credentials, so
    // they are kept even when the flow was paused meanwhile; only a run
    // started since then owns the configuration.
    std::lock_guard lock(*mu_);
    // Compares the last started id, not the current one. If flow 4 is paused, run_id_ is 0 but
    // last_run_id_ is still 4, so the credentials are stored without running a worker; once run 5
    // has started, they are dropped.
    if (last_run_id_ != id) {
      return;
    }
    cfg_->ClientID = polled.ClientID;
    cfg_->ClientToken = polled.ClientToken;
    cfg_->PairedAt = paired_at;
    cfg_->RevokedAt.reset();
    // The worker's API client is shared and already exists, so it must get the new credentials
    // before a worker starts.
    api_->SetCredentials(polled.ClientID, polled.ClientToken);
    err = config::Persist(*cfg_);
    current = run_id_ == id;
    if (!err) {
      state_->PairingApproved(cfg_->ClientID);
      state_->SetIdentity(cfg_->ServerBaseURL, cfg_->ClientID);
      if (current) {
        running_ = true;
        state_->SetRunning(true);
        // Made under the lock, as RunnerFactory requires. Being current also means that
        // stop_signal_ is the one Start created for this run.
        worker = factory_(state_, stop_signal_);
      }
    }
  }
  // Reported only after the lock is released, because pairingFailed takes it again through
  // ifLatest.
  if (err) {
    pairingFailed(id, err, false);
    return;
  }
  // Blocks this thread until the worker ends; run() then clears the run, pairing_ included.
  if (current) {
    run(worker, ctx, id);
  }
}

}  // namespace loomcrest::app
