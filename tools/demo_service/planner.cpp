/*
 * Carries out the demo service's operations on pairings, clients, jobs, claims and completion
 * records, with mu_ guarding all of that state. Client requests have their field types checked
 * before the lock is taken; the four state machines then do the work and supply the reply. They
 * report changes through ChangedLocked, which raises version_ and wakes WaitForChange. Methods
 * ending in Locked expect the caller to hold mu_. Deadlines are applied when an operation calls
 * Expire, so that call has to come before the state it affects is tested.
 */
#include "tools/demo_service/planner.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::demo {

using nlohmann::json;

namespace {

constexpr std::string_view kRevokedCode = "CLIENT_REVOKED_OR_MISSING";

// The comparison in Complete is exact, so "success" in lower case is answered with 400.
// RETRYABLE_ERROR is the one entry that can put a job back in the queue.
const std::array<std::string_view, 5> kStatuses = {"SUCCESS", "FAILED", "RETRYABLE_ERROR", "NOT_FOUND_YET", "CANCELED"};

Reply AttemptNotOpen(std::string_view message) { return ErrorReply(409, "attempt_not_open", message); }

}  // namespace

// The callbacks capture this and call ChangedLocked without locking, so the four components may
// only be changed while mu_ is held. version_ and changed_ are declared before them in the class
// and therefore exist before a callback can run.
Planner::Planner(std::shared_ptr<core::Clock> clock, PlannerOptions options)
    : clock_(std::move(clock)),
      options_(options),
      pairings_([this] { ChangedLocked(); }),
      clients_([this] { ChangedLocked(); }),
      jobs_([this] { ChangedLocked(); }),
      claims_([this] { ChangedLocked(); }) {}

Planner::~Planner() = default;

// The caller holds mu_. Locking here would deadlock, because the component callbacks arrive from
// operations that already own this non-recursive mutex.
void Planner::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

// Take the version before looking at the state and pass it to WaitForChange: if 7 was read and a
// change makes it 8 in between, the wait returns at once instead of missing it.
uint64_t Planner::Version() {
  std::lock_guard lock(mu_);
  return version_;
}

void Planner::Notify() {
  std::lock_guard lock(mu_);
  ChangedLocked();
}

bool Planner::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups, and the result is false only when the timeout passes
  // with version_ still at or below seen. The wait gives up mu_, so operations can go on
  // meanwhile.
  return changed_.wait_for(lock, timeout, [&] { return version_ > seen; });
}

// --- pairing ---

Reply Planner::RegisterStart(const json& body) {
  if (!body.is_object()) {
    return BadRequest("request body must be a JSON object");
  }
  Device d;
  if (!ReadStr(body, "client_name", d.client_name) || !ReadStr(body, "platform", d.platform) ||
      !ReadStr(body, "arch", d.arch) || !ReadStr(body, "version", d.version)) {
    return BadRequest("client_name, platform, arch and version must be texts");
  }
  std::lock_guard lock(mu_);
  // The deadline is fixed when pairing starts: with the default code_ttl of ten minutes, a code
  // issued at 12:00 is given 12:10.
  return pairings_.Start(d, Now() + options_.code_ttl, options_.poll_after_seconds);
}

Reply Planner::RegisterPoll(const json& body) {
  std::string id;
  if (!body.is_object() || !ReadStr(body, "pairing_id", id)) {
    return BadRequest("pairing_id must be a text");
  }
  std::lock_guard lock(mu_);
  Pairing* p = pairings_.Find(core::TrimSpace(id));
  if (p == nullptr) {
    return ErrorReply(404, "pairing_not_found", "unknown pairing_id");
  }
  // Expire runs before the state is read, so a poll that comes too late is not approved
  // automatically.
  pairings_.Expire(*p, Now());
  if (p->state == PairingState::kPending && options_.auto_approve) {
    // The reply is dropped on purpose: Poll below builds the answer from the state the decision
    // left behind. DecidePairing cannot be used here, since it would lock mu_ a second time.
    DecideLocked(*p, true);
  }
  return pairings_.Poll(*p, options_.poll_after_seconds);
}

Reply Planner::DecidePairing(std::string_view code, bool approve) {
  std::lock_guard lock(mu_);
  Pairing* p = pairings_.FindByCode(code);
  if (p == nullptr) {
    return ErrorReply(404, "pairing_code_not_found", "no pairing with this code");
  }
  return DecideLocked(*p, approve);
}

// Shared by manual decisions and automatic approval. Only a pending pairing can be decided; a
// later attempt gets 409, which keeps one pairing from creating a second client.
Reply Planner::DecideLocked(Pairing& p, bool approve) {
  pairings_.Expire(p, Now());
  if (p.state != PairingState::kPending) {
    return ErrorReply(409, "pairing_not_pending", fmt::format("pairing code is {}", StateText(p.state)));
  }
  if (!approve) {
    return pairings_.Reject(p);
  }
  // The client has to be added before the approval, because Approve hands over the id and token
  // that Add returns. The new client starts with the service-wide settings.
  auto [client_id, token] = clients_.Add(p.device, options_.settings, NowText());
  return pairings_.Approve(p, std::move(client_id), std::move(token));
}

// Returns a PairingInfo by value rather than a pointer to the Pairing, which must not be used once
// mu_ is released.
std::optional<PairingInfo> Planner::FindPairing(std::string_view code) {
  std::lock_guard lock(mu_);
  const Pairing* p = pairings_.FindByCode(code);
  if (p == nullptr) {
    return std::nullopt;
  }
  return Pairings::Info(*p, Now());
}

// --- clients ---

std::optional<std::string> Planner::Authenticate(std::string_view authorization, Reply* refusal) {
  *refusal = ErrorReply(403, kRevokedCode, "client revoked or unknown");
  // The refusal is filled in before any check, so a malformed header and unknown credentials get
  // the same 403. It stays filled in on success too, so callers must test the returned id and not
  // the refusal.
  std::optional<Credentials> creds = ParseAuthorization(authorization);
  if (!creds) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  return clients_.Authenticate(*creds, NowText());
}

Reply Planner::GetConfig(const std::string& client_id) {
  std::lock_guard lock(mu_);
  return clients_.Config(client_id);
}

Reply Planner::SetClientSettings(const std::string& client_id, const json& body) {
  std::lock_guard lock(mu_);
  return clients_.SetSettings(client_id, body, options_.settings);
}

// Marking the client and releasing its attempts happen under one lock, so no lease request can
// slip in between the two steps.
Reply Planner::RevokeClient(const std::string& client_id) {
  std::lock_guard lock(mu_);
  Client* c = clients_.Find(client_id);
  if (c == nullptr) {
    return ErrorReply(404, "client_not_found", "unknown client");
  }
  Clients::Revoke(*c, NowText());
  // Its open leases go back to the queue for other clients.
  jobs_.ReleaseOpenAttemptsOf(client_id);
  // Revoke works on the client record without the Clients object, so the change is announced
  // explicitly here.
  ChangedLocked();
  return Reply{200, OJson{{"client_id", c->id}, {"revoked_at", c->revoked_at}}};
}

// --- jobs ---

Reply Planner::AddJob(const json& job) {
  std::lock_guard lock(mu_);
  return jobs_.Add(job, NowText());
}

Reply Planner::CancelJob(const std::string& job_id) {
  std::lock_guard lock(mu_);
  return jobs_.Cancel(job_id, NowText());
}

Reply Planner::RequeueJob(const std::string& job_id) {
  std::lock_guard lock(mu_);
  return jobs_.Requeue(job_id);
}

Reply Planner::Lease(const std::string& client_id, const json& body) {
  std::string sent_id;
  if (!body.is_object() || !ReadStr(body, "client_id", sent_id)) {
    return BadRequest("client_id must be a text");
  }
  // The id in the body is optional and is only a cross-check: an empty one passes, and any other
  // must equal the authenticated id after trimming.
  if (!sent_id.empty() && core::TrimSpace(sent_id) != client_id) {
    return ErrorReply(400, "client_id_mismatch", "client_id differs from the authenticated client");
  }
  std::lock_guard lock(mu_);
  // Lapsed leases are dealt with first, so the queue is judged as it stands now.
  jobs_.Expire(Now());
  const Client* client = clients_.Find(client_id);
  // The client's own limit wins. A client whose settings were removed can still lease, under the
  // service-wide limit.
  const int64_t parallel = client != nullptr && client->settings ? client->settings->max_parallel_downloads
                                                                 : options_.settings.max_parallel_downloads;
  return jobs_.Lease(client_id, Now(), options_.lease, options_.idle_retry_after_seconds, parallel);
}

Reply Planner::DedupeClaim(const std::string& client_id, const json& body) {
  std::string job_id, attempt_id, key;
  int64_t ttl = 0;
  if (!body.is_object() || !ReadStr(body, "job_id", job_id) || !ReadStr(body, "attempt_id", attempt_id) ||
      !ReadStr(body, "dedupe_key", key) || !ReadInt(body, "ttl_seconds", ttl)) {
    return BadRequest("job_id, attempt_id, dedupe_key must be texts and ttl_seconds an integer");
  }
  // Trimming comes before the empty test, so a key of blanks is refused and " k " claims the same
  // key as "k".
  key = core::TrimSpace(key);
  if (key.empty()) {
    return BadRequest("dedupe_key missing");
  }
  std::lock_guard lock(mu_);
  jobs_.Expire(Now());
  Reply refusal;
  Attempt* a = jobs_.OwnAttempt(client_id, core::TrimSpace(job_id), attempt_id, &refusal);
  if (a == nullptr) {
    return refusal;
  }
  if (a->state != AttemptState::kOpen) {
    return AttemptNotOpen("the attempt is no longer open");
  }
  // A zero or negative ttl_seconds selects the service-wide default, not a value from the client's
  // own settings.
  if (ttl <= 0) {
    ttl = options_.settings.dedupe_claim_ttl_sec;
  }
  return claims_.Take(key, Claimer{a->job_id, a->id, client_id}, std::chrono::seconds(ttl), Now());
}

Reply Planner::Heartbeat(const std::string& client_id, const std::string& job_id, const json& body) {
  std::string attempt_id, key;
  int64_t extend = 0;
  if (!body.is_object() || !ReadStr(body, "attempt_id", attempt_id) || !ReadInt(body, "extend_seconds", extend) ||
      !ReadStr(body, "dedupe_key", key)) {
    return BadRequest("attempt_id and dedupe_key must be texts and extend_seconds an integer");
  }
  std::lock_guard lock(mu_);
  Reply refusal;
  Attempt* a = jobs_.OwnAttempt(client_id, job_id, attempt_id, &refusal);
  if (a == nullptr) {
    return refusal;
  }
  // Tested before the open check, so that the client learns of the cancellation and its time
  // instead of getting the general attempt_not_open answer.
  if (Job* j = jobs_.Find(job_id); j != nullptr && j->state == JobState::kCanceled) {
    Reply r = ErrorReply(409, "job_canceled", "the job was canceled");
    r.body["canceled_at"] = j->canceled_at;
    return r;
  }
  // A heartbeat cannot revive a lease that has already run out, because Expire comes before the
  // state test.
  jobs_.Expire(Now());
  if (a->state != AttemptState::kOpen) {
    return AttemptNotOpen("the attempt is no longer open");
  }
  // The extension counts from now, not from the old expiry. At 12:01, extend_seconds 60 gives
  // 12:02, while 0 falls back to the default two-minute lease and gives 12:03.
  core::Duration by = extend > 0 ? core::Duration(std::chrono::seconds(extend)) : options_.lease;
  core::TimePoint until = Now() + by;
  OJson progress;
  auto p = body.find("progress");
  if (p != body.end()) {
    progress = OJson::parse(p->dump());
  }
  claims_.Extend(job_id, until);
  // A null pointer means that no progress was sent; an explicit JSON null still arrives as a
  // value.
  jobs_.Extend(*a, until, p != body.end() ? &progress : nullptr);
  return Reply{200, OJson{{"ok", true}, {"lease_expires_at", TimeText(a->expires)}}};
}

// --- completion ---

void Planner::RecordCompletionLocked(const std::string& client_id, const std::string& job_id, const OJson& body,
                                     int status, std::string_view outcome) {
  completions_.push_back(OJson{{"at", NowText()},
                               {"client_id", client_id},
                               {"job_id", job_id},
                               {"http_status", status},
                               {"outcome", outcome},
                               {"request", body}});
  // completions_ is a plain array without a change callback, so the new record is announced here.
  ChangedLocked();
}

// Requests refused for their shape or status return before CompleteLocked and so leave no entry in
// completions_.
Reply Planner::Complete(const std::string& client_id, const std::string& job_id, const json& body) {
  std::string attempt_id;
  if (!body.is_object() || !ReadStr(body, "attempt_id", attempt_id)) {
    return BadRequest("attempt_id must be a text");
  }
  auto res = body.find("result");
  std::string status, error;
  if (res == body.end() || !res->is_object() || !ReadStr(*res, "status", status) || !ReadStr(*res, "error", error)) {
    return BadRequest("result must be an object with a status text");
  }
  auto data = res->find("data");
  if (data != res->end() && !data->is_null() && !data->is_object()) {
    return BadRequest("result.data must be an object");
  }
  if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) {
    return ErrorReply(400, "invalid_status", fmt::format("unknown result status {}", core::Quote(status)));
  }
  // Converted before locking, which keeps the dump and parse of a large report from holding up
  // other operations.
  OJson request = OJson::parse(body.dump());
  std::lock_guard lock(mu_);
  return CompleteLocked(client_id, job_id, attempt_id, request, status);
}

// Refused reports are recorded as well as accepted ones. Expire runs first, so a report that
// arrives after the lease has run out is refused.
Reply Planner::CompleteLocked(const std::string& client_id, const std::string& job_id, const std::string& attempt_id,
                              const OJson& request, const std::string& status) {
  jobs_.Expire(Now());
  Reply refusal;
  Attempt* a = jobs_.OwnAttempt(client_id, job_id, attempt_id, &refusal);
  if (a == nullptr) {
    RecordCompletionLocked(client_id, job_id, request, refusal.status, "refused: attempt_not_found");
    return refusal;
  }
  if (a->state != AttemptState::kOpen) {
    RecordCompletionLocked(client_id, job_id, request, 409, "refused: attempt_not_open");
    return AttemptNotOpen("the attempt no longer takes a report");
  }
  // Indexing a const JSON object requires the key to exist; Complete has already verified that
  // result is there.
  const OJson& result = request["result"];
  const Job* job = jobs_.Find(job_id);
  // With retries set to 2, a job whose count is 0 or 1 is queued again and one at 2 is finished.
  // The default of 0 makes every report final.
  const bool again = status == "RETRYABLE_ERROR" && job != nullptr && job->retries < options_.retries;
  jobs_.Complete(*a, result, NowText(), again);
  claims_.Settle(job_id, status, result);
  RecordCompletionLocked(client_id, job_id, request, 200, "accepted");
  return Reply{200, OJson{{"ok", true}, {"job_id", job_id}}};
}

// --- views ---

OJson Planner::Completions() {
  std::lock_guard lock(mu_);
  return completions_;
}

// All sections are built under one lock, after Expire, so they describe the same moment.
OJson Planner::Snapshot() {
  std::lock_guard lock(mu_);
  jobs_.Expire(Now());
  return OJson{{"clients", clients_.Json()},
               {"pairings", pairings_.Json(Now())},
               {"jobs", jobs_.Json()},
               {"claims", claims_.Json()},
               {"completions", completions_}};
}

}  // namespace loomcrest::demo
