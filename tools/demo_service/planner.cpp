#include "tools/demo_service/planner.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "internal/core/format.h"
#include "internal/core/timefmt.h"

namespace loomcrest::demo {

using nlohmann::json;

namespace {

constexpr std::string_view kRevokedCode = "CLIENT_REVOKED_OR_MISSING";

const std::array<std::string_view, 5> kStatuses = {"SUCCESS", "FAILED", "RETRYABLE_ERROR", "NOT_FOUND_YET", "CANCELED"};

// Reads an optional text field; false when present with another type.
bool ReadStr(const json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return true;
  }
  if (!it->is_string()) {
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool ReadInt(const json& body, const char* key, int64_t& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    return true;
  }
  if (!it->is_number_integer()) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

Reply BadRequest(std::string_view message) { return ErrorReply(400, "invalid_request", message); }

bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 128) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // Without a random source no credential can be made safely.
    std::abort();
  }
  return b;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : core::TrimSpace(code)) {
    if (c != '-' && c != ' ') {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

OJson SettingsToJson(const std::string& name, const RuntimeSettings& s) {
  return OJson{{"client_name", name},
               {"poll_interval_sec", s.poll_interval_sec},
               {"max_parallel_downloads", s.max_parallel_downloads},
               {"bandwidth_limit_kib_per_sec", s.bandwidth_limit_kib_per_sec},
               {"heartbeat_interval_sec", s.heartbeat_interval_sec},
               {"heartbeat_extend_sec", s.heartbeat_extend_sec},
               {"dedupe_claim_ttl_sec", s.dedupe_claim_ttl_sec}};
}

}  // namespace

Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  return Reply{status, OJson{{"error", code}, {"message", message}}};
}

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4), h.substr(20));
}

std::string NewToken() { return Hex(RandomBytes(32)); }

std::string NewPairingCode() {
  // No 0/O or 1/I, so the code survives being read aloud or typed.
  constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string b = RandomBytes(8);
  std::string code;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4) {
      code += '-';
    }
    code += kAlphabet[static_cast<unsigned char>(b[i]) % kAlphabet.size()];
  }
  return code;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return Hex(std::string_view(reinterpret_cast<const char*>(md.data()), md.size()));
}

struct Planner::Pairing {
  std::string id;
  std::string code;
  std::string client_name, platform, arch, version;
  core::TimePoint expires;
  std::string state = "pending";  // pending, approved, rejected, expired, delivered
  std::string client_id;
  std::string token;  // held only until the poll that delivers it
};

struct Planner::Client {
  std::string id;
  std::string token_sha256;
  std::string name, platform, arch, version;
  std::string paired_at;
  std::string revoked_at;
  std::string last_seen;
  std::optional<RuntimeSettings> settings;
};

struct Planner::Attempt {
  std::string id;
  std::string job_id;
  std::string client_id;
  std::string state = "open";  // open, completed, expired, superseded
  std::string leased_at;
  core::TimePoint expires;
  int64_t heartbeats = 0;
  OJson last_progress;
};

struct Planner::Job {
  std::string id;
  std::string type;
  OJson payload;
  std::string state = "queued";  // queued, leased, done, canceled
  std::string created_at;
  std::string canceled_at;
  std::string completed_at;
  std::string current_attempt;
  std::vector<std::string> attempts;
  OJson result;
};

struct Planner::Claim {
  std::string id;
  std::string key;
  std::string job_id;
  std::string attempt_id;
  std::string client_id;
  std::string state = "active";  // active, succeeded, released
  core::TimePoint expires;
  OJson result;
};

Planner::Planner(std::shared_ptr<core::Clock> clock, PlannerOptions options)
    : clock_(std::move(clock)), options_(options) {}

Planner::~Planner() = default;

std::string Planner::NowText() { return core::FormatRFC3339(core::Time::UTC(Now())); }

void Planner::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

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
  return changed_.wait_for(lock, timeout, [&] { return version_ > seen; });
}

// --- pairing ---

Reply Planner::RegisterStart(const json& body) {
  if (!body.is_object()) {
    return BadRequest("request body must be a JSON object");
  }
  auto p = std::make_unique<Pairing>();
  if (!ReadStr(body, "client_name", p->client_name) || !ReadStr(body, "platform", p->platform) ||
      !ReadStr(body, "arch", p->arch) || !ReadStr(body, "version", p->version)) {
    return BadRequest("client_name, platform, arch and version must be texts");
  }
  std::lock_guard lock(mu_);
  p->id = NewUUID();
  p->code = NewPairingCode();
  p->expires = Now() + options_.code_ttl;
  Reply r{200, OJson{{"pairing_id", p->id},
                     {"pairing_code", p->code},
                     {"expires_at", core::FormatRFC3339(core::Time::UTC(p->expires))},
                     {"poll_after_seconds", options_.poll_after_seconds}}};
  pairings_[p->id] = std::move(p);
  ChangedLocked();
  return r;
}

Reply Planner::RegisterPoll(const json& body) {
  std::string id;
  if (!body.is_object() || !ReadStr(body, "pairing_id", id)) {
    return BadRequest("pairing_id must be a text");
  }
  std::lock_guard lock(mu_);
  auto it = pairings_.find(core::TrimSpace(id));
  if (it == pairings_.end()) {
    return ErrorReply(404, "pairing_not_found", "unknown pairing_id");
  }
  Pairing& p = *it->second;
  if (p.state == "pending" && Now() >= p.expires) {
    p.state = "expired";
    ChangedLocked();
  }
  if (p.state == "pending" && options_.auto_approve) {
    DecideLocked(p, true);
  }
  OJson out = OJson::object();
  if (p.state == "approved") {
    out["status"] = "APPROVED";
    out["poll_after_seconds"] = options_.poll_after_seconds;
    out["client_id"] = p.client_id;
    out["client_token"] = p.token;
    // The token leaves the service once; only its hash stays.
    p.token.clear();
    p.state = "delivered";
    ChangedLocked();
    return Reply{200, out};
  }
  if (p.state == "pending") {
    out["status"] = "PENDING";
  } else if (p.state == "rejected") {
    out["status"] = "REJECTED";
  } else {
    out["status"] = "EXPIRED";  // expired, or credentials already handed out
  }
  out["poll_after_seconds"] = options_.poll_after_seconds;
  return Reply{200, out};
}

Reply Planner::DecidePairing(std::string_view code, bool approve) {
  std::string want = NormalizeCode(code);
  std::lock_guard lock(mu_);
  Pairing* found = nullptr;
  for (auto& [id, p] : pairings_) {
    if (!want.empty() && NormalizeCode(p->code) == want && (found == nullptr || p->state == "pending")) {
      found = p.get();
    }
  }
  if (found == nullptr) {
    return ErrorReply(404, "pairing_code_not_found", "no pairing with this code");
  }
  return DecideLocked(*found, approve);
}

Reply Planner::DecideLocked(Pairing& p, bool approve) {
  if (p.state == "pending" && Now() >= p.expires) {
    p.state = "expired";
    ChangedLocked();
  }
  if (p.state != "pending") {
    return ErrorReply(409, "pairing_not_pending", fmt::format("pairing code is {}", p.state));
  }
  if (!approve) {
    p.state = "rejected";
    ChangedLocked();
    return Reply{200, OJson{{"pairing_code", p.code}, {"state", p.state}}};
  }
  auto c = std::make_unique<Client>();
  c->id = NewUUID();
  std::string token = NewToken();
  c->token_sha256 = Sha256Hex(token);
  c->name = p.client_name;
  c->platform = p.platform;
  c->arch = p.arch;
  c->version = p.version;
  c->paired_at = NowText();
  c->settings = options_.settings;
  p.state = "approved";
  p.client_id = c->id;
  p.token = std::move(token);
  OJson out{{"pairing_code", p.code}, {"state", p.state}, {"client_id", c->id}};
  clients_[c->id] = std::move(c);
  ChangedLocked();
  return Reply{200, out};
}

std::optional<PairingInfo> Planner::FindPairing(std::string_view code) {
  std::string want = NormalizeCode(code);
  std::lock_guard lock(mu_);
  const Pairing* found = nullptr;
  for (auto& [id, p] : pairings_) {
    if (!want.empty() && NormalizeCode(p->code) == want && (found == nullptr || p->state == "pending")) {
      found = p.get();
    }
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  std::string state = found->state == "delivered" ? "approved" : found->state;
  if (state == "pending" && Now() >= found->expires) {
    state = "expired";
  }
  return PairingInfo{found->code,
                     found->client_name,
                     found->platform,
                     found->arch,
                     found->version,
                     state,
                     core::FormatRFC3339(core::Time::UTC(found->expires))};
}

// --- authentication and settings ---

std::optional<std::string> Planner::Authenticate(std::string_view authorization, Reply* refusal) {
  *refusal = ErrorReply(403, kRevokedCode, "client revoked or unknown");
  constexpr std::string_view kScheme = "Client ";
  if (!authorization.starts_with(kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = authorization.substr(kScheme.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string id(rest.substr(0, colon));
  std::string hash = Sha256Hex(rest.substr(colon + 1));
  std::lock_guard lock(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    return std::nullopt;
  }
  Client& c = *it->second;
  if (CRYPTO_memcmp(hash.data(), c.token_sha256.data(), hash.size()) != 0 || !c.revoked_at.empty()) {
    return std::nullopt;
  }
  c.last_seen = NowText();
  return id;
}

OJson Planner::SettingsJsonLocked(const Client& c) {
  return c.settings ? SettingsToJson(c.name, *c.settings) : OJson(nullptr);
}

Reply Planner::GetConfig(const std::string& client_id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end() || !it->second->settings) {
    return ErrorReply(404, "config_not_found", "no settings for this client");
  }
  return Reply{200, SettingsJsonLocked(*it->second)};
}

Reply Planner::SetClientSettings(const std::string& client_id, const json& body) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) {
    return ErrorReply(404, "client_not_found", "unknown client");
  }
  Client& c = *it->second;
  if (body.is_null()) {
    c.settings.reset();
    ChangedLocked();
    return Reply{200, OJson{{"client_id", c.id}, {"settings", nullptr}}};
  }
  if (!body.is_object()) {
    return BadRequest("settings must be a JSON object or null");
  }
  RuntimeSettings s = c.settings.value_or(options_.settings);
  std::string name = c.name;
  if (!ReadStr(body, "client_name", name) || !ReadInt(body, "poll_interval_sec", s.poll_interval_sec) ||
      !ReadInt(body, "max_parallel_downloads", s.max_parallel_downloads) ||
      !ReadInt(body, "bandwidth_limit_kib_per_sec", s.bandwidth_limit_kib_per_sec) ||
      !ReadInt(body, "heartbeat_interval_sec", s.heartbeat_interval_sec) ||
      !ReadInt(body, "heartbeat_extend_sec", s.heartbeat_extend_sec) ||
      !ReadInt(body, "dedupe_claim_ttl_sec", s.dedupe_claim_ttl_sec)) {
    return BadRequest("settings values must be integers (client_name a text)");
  }
  c.name = name;
  c.settings = s;
  ChangedLocked();
  return Reply{200, OJson{{"client_id", c.id}, {"settings", SettingsJsonLocked(c)}}};
}

Reply Planner::RevokeClient(const std::string& client_id) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client_id);
  if (it == clients_.end()) {
    return ErrorReply(404, "client_not_found", "unknown client");
  }
  Client& c = *it->second;
  if (c.revoked_at.empty()) {
    c.revoked_at = NowText();
  }
  // Its open leases go back to the queue for other clients.
  for (auto& [id, a] : attempts_) {
    if (a->client_id == client_id && a->state == "open") {
      a->state = "superseded";
      if (Job* j = FindJobLocked(a->job_id); j != nullptr && j->state == "leased" && j->current_attempt == a->id) {
        j->state = "queued";
      }
    }
  }
  ChangedLocked();
  return Reply{200, OJson{{"client_id", c.id}, {"revoked_at", c.revoked_at}}};
}

// --- jobs ---

Planner::Job* Planner::FindJobLocked(const std::string& id) {
  for (auto& j : jobs_) {
    if (j->id == id) {
      return j.get();
    }
  }
  return nullptr;
}

Planner::Attempt* Planner::FindAttemptLocked(const std::string& id) {
  auto it = attempts_.find(id);
  return it == attempts_.end() ? nullptr : it->second.get();
}

Planner::Claim* Planner::ClaimOfJobLocked(const std::string& job_id) {
  for (auto& [key, c] : claims_) {
    if (c->job_id == job_id && c->state == "active") {
      return c.get();
    }
  }
  return nullptr;
}

void Planner::ExpireLocked() {
  core::TimePoint now = Now();
  bool changed = false;
  for (auto& [id, a] : attempts_) {
    if (a->state == "open" && now >= a->expires) {
      a->state = "expired";
      changed = true;
      if (Job* j = FindJobLocked(a->job_id); j != nullptr && j->state == "leased" && j->current_attempt == a->id) {
        j->state = "queued";
      }
    }
  }
  if (changed) {
    ChangedLocked();
  }
}

Planner::Attempt* Planner::OwnAttemptLocked(const std::string& client_id, const std::string& job_id,
                                            const std::string& attempt_id, Reply* refusal) {
  Attempt* a = FindAttemptLocked(core::TrimSpace(attempt_id));
  if (a == nullptr || a->job_id != job_id || a->client_id != client_id) {
    *refusal = ErrorReply(404, "attempt_not_found", "no such attempt for this job and client");
    return nullptr;
  }
  return a;
}

OJson Planner::JobJsonLocked(const Job& j) {
  OJson attempts = OJson::array();
  for (const auto& id : j.attempts) {
    if (const Attempt* a = FindAttemptLocked(id)) {
      attempts.push_back(OJson{{"attempt_id", a->id},
                               {"client_id", a->client_id},
                               {"state", a->state},
                               {"leased_at", a->leased_at},
                               {"expires_at", core::FormatRFC3339(core::Time::UTC(a->expires))},
                               {"heartbeats", a->heartbeats},
                               {"last_progress", a->last_progress}});
    }
  }
  return OJson{{"job_id", j.id},
               {"type", j.type},
               {"state", j.state},
               {"created_at", j.created_at},
               {"canceled_at", j.canceled_at.empty() ? OJson(nullptr) : OJson(j.canceled_at)},
               {"completed_at", j.completed_at.empty() ? OJson(nullptr) : OJson(j.completed_at)},
               {"result", j.result},
               {"attempts", attempts},
               {"payload", j.payload}};
}

Reply Planner::AddJob(const json& job) {
  if (!job.is_object()) {
    return BadRequest("a job must be a JSON object");
  }
  auto j = std::make_unique<Job>();
  if (!ReadStr(job, "job_id", j->id) || !ReadStr(job, "type", j->type)) {
    return BadRequest("job_id and type must be texts");
  }
  auto payload = job.find("payload");
  if (payload == job.end() || !payload->is_object()) {
    return BadRequest("payload must be a JSON object");
  }
  j->payload = OJson::parse(payload->dump());
  if (j->type.empty()) {
    j->type = "download";
  }
  std::lock_guard lock(mu_);
  if (j->id.empty()) {
    do {
      j->id = fmt::format("job-{}", next_job_++);
    } while (FindJobLocked(j->id) != nullptr);
  } else if (!ValidJobID(j->id)) {
    return BadRequest("job_id may hold only letters, digits, '-', '_' and '.'");
  } else if (FindJobLocked(j->id) != nullptr) {
    return ErrorReply(409, "job_exists", "a job with this id exists");
  }
  j->created_at = NowText();
  OJson out = JobJsonLocked(*j);
  jobs_.push_back(std::move(j));
  ChangedLocked();
  return Reply{201, out};
}

Reply Planner::CancelJob(const std::string& job_id) {
  std::lock_guard lock(mu_);
  Job* j = FindJobLocked(job_id);
  if (j == nullptr) {
    return ErrorReply(404, "job_not_found", "unknown job");
  }
  if (j->state == "done") {
    return ErrorReply(409, "job_finished", "the job already has a result");
  }
  if (j->state != "canceled") {
    j->state = "canceled";
    j->canceled_at = NowText();
    ChangedLocked();
  }
  return Reply{200, JobJsonLocked(*j)};
}

Reply Planner::RequeueJob(const std::string& job_id) {
  std::lock_guard lock(mu_);
  Job* j = FindJobLocked(job_id);
  if (j == nullptr) {
    return ErrorReply(404, "job_not_found", "unknown job");
  }
  if (Attempt* a = FindAttemptLocked(j->current_attempt); a != nullptr && a->state == "open") {
    a->state = "superseded";
  }
  j->state = "queued";
  j->canceled_at.clear();
  j->completed_at.clear();
  j->result = nullptr;
  ChangedLocked();
  return Reply{200, JobJsonLocked(*j)};
}

Reply Planner::Lease(const std::string& client_id, const json& body) {
  std::string sent_id;
  if (!body.is_object() || !ReadStr(body, "client_id", sent_id)) {
    return BadRequest("client_id must be a text");
  }
  if (!sent_id.empty() && core::TrimSpace(sent_id) != client_id) {
    return ErrorReply(400, "client_id_mismatch", "client_id differs from the authenticated client");
  }
  std::lock_guard lock(mu_);
  ExpireLocked();
  // A client works one job at a time: asking for work gives up what it held
  // (after a restart it gets the same job back under a new attempt).
  for (auto& [id, a] : attempts_) {
    if (a->client_id == client_id && a->state == "open") {
      a->state = "superseded";
      if (Job* j = FindJobLocked(a->job_id); j != nullptr && j->state == "leased" && j->current_attempt == a->id) {
        j->state = "queued";
      }
    }
  }
  Job* job = nullptr;
  for (auto& j : jobs_) {
    if (j->state == "queued") {
      job = j.get();
      break;
    }
  }
  if (job == nullptr) {
    ChangedLocked();
    return Reply{200, OJson{{"job", nullptr}, {"retry_after_seconds", options_.idle_retry_after_seconds}}};
  }
  auto a = std::make_unique<Attempt>();
  a->id = fmt::format("att-{}-{}", job->id, next_attempt_++);
  a->job_id = job->id;
  a->client_id = client_id;
  a->leased_at = NowText();
  a->expires = Now() + options_.lease;
  job->state = "leased";
  job->current_attempt = a->id;
  job->attempts.push_back(a->id);
  OJson out{{"job", OJson{{"job_id", job->id},
                          {"type", job->type},
                          {"payload", job->payload},
                          {"lease", OJson{{"attempt_id", a->id},
                                          {"expires_at", core::FormatRFC3339(core::Time::UTC(a->expires))}}}}},
            {"retry_after_seconds", 0}};
  attempts_[a->id] = std::move(a);
  ChangedLocked();
  return Reply{200, out};
}

Reply Planner::DedupeClaim(const std::string& client_id, const json& body) {
  std::string job_id, attempt_id, key;
  int64_t ttl = 0;
  if (!body.is_object() || !ReadStr(body, "job_id", job_id) || !ReadStr(body, "attempt_id", attempt_id) ||
      !ReadStr(body, "dedupe_key", key) || !ReadInt(body, "ttl_seconds", ttl)) {
    return BadRequest("job_id, attempt_id, dedupe_key must be texts and ttl_seconds an integer");
  }
  key = core::TrimSpace(key);
  if (key.empty()) {
    return BadRequest("dedupe_key missing");
  }
  std::lock_guard lock(mu_);
  ExpireLocked();
  Reply refusal;
  Attempt* a = OwnAttemptLocked(client_id, core::TrimSpace(job_id), attempt_id, &refusal);
  if (a == nullptr) {
    return refusal;
  }
  if (a->state != "open") {
    return ErrorReply(409, "attempt_not_open", "the attempt is no longer open");
  }
  if (ttl <= 0) {
    ttl = options_.settings.dedupe_claim_ttl_sec;
  }
  core::TimePoint now = Now();
  auto& slot = claims_[key];
  if (slot && slot->state == "succeeded") {
    return Reply{200, OJson{{"status", "ALREADY_SUCCEEDED"},
                            {"claim_id", slot->id},
                            {"result_job_id", slot->job_id},
                            {"result", slot->result}}};
  }
  if (slot && slot->state == "active" && now < slot->expires && slot->job_id != a->job_id) {
    return Reply{200, OJson{{"status", "IN_PROGRESS"},
                            {"claim_id", slot->id},
                            {"lease_expires_at", core::FormatRFC3339(core::Time::UTC(slot->expires))}}};
  }
  if (!slot) {
    slot = std::make_unique<Claim>();
    slot->key = key;
  }
  slot->id = fmt::format("claim-{}", next_claim_++);
  slot->job_id = a->job_id;
  slot->attempt_id = a->id;
  slot->client_id = client_id;
  slot->state = "active";
  slot->expires = now + std::chrono::seconds(ttl);
  ChangedLocked();
  return Reply{200, OJson{{"status", "CLAIMED"},
                          {"claim_id", slot->id},
                          {"lease_expires_at", core::FormatRFC3339(core::Time::UTC(slot->expires))}}};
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
  Attempt* a = OwnAttemptLocked(client_id, job_id, attempt_id, &refusal);
  if (a == nullptr) {
    return refusal;
  }
  Job* j = FindJobLocked(job_id);
  if (j != nullptr && j->state == "canceled") {
    Reply r = ErrorReply(409, "job_canceled", "the job was canceled");
    r.body["canceled_at"] = j->canceled_at;
    return r;
  }
  ExpireLocked();
  if (a->state != "open") {
    return ErrorReply(409, "attempt_not_open", "the attempt is no longer open");
  }
  core::Duration by = extend > 0 ? core::Duration(std::chrono::seconds(extend)) : options_.lease;
  core::TimePoint now = Now();
  a->expires = now + by;
  a->heartbeats++;
  if (auto p = body.find("progress"); p != body.end()) {
    a->last_progress = OJson::parse(p->dump());
  }
  if (Claim* c = ClaimOfJobLocked(job_id); c != nullptr) {
    c->expires = std::max(c->expires, now + by);
  }
  ChangedLocked();
  return Reply{200, OJson{{"ok", true}, {"lease_expires_at", core::FormatRFC3339(core::Time::UTC(a->expires))}}};
}

void Planner::RecordCompletionLocked(const std::string& client_id, const std::string& job_id, const OJson& body,
                                     int status, std::string_view outcome) {
  completions_.push_back(OJson{{"at", NowText()},
                               {"client_id", client_id},
                               {"job_id", job_id},
                               {"http_status", status},
                               {"outcome", outcome},
                               {"request", body}});
  ChangedLocked();
}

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
  OJson request = OJson::parse(body.dump());
  std::lock_guard lock(mu_);
  ExpireLocked();
  Reply refusal;
  Attempt* a = OwnAttemptLocked(client_id, job_id, attempt_id, &refusal);
  if (a == nullptr) {
    RecordCompletionLocked(client_id, job_id, request, refusal.status, "refused: attempt_not_found");
    return refusal;
  }
  if (a->state != "open") {
    RecordCompletionLocked(client_id, job_id, request, 409, "refused: attempt_not_open");
    return ErrorReply(409, "attempt_not_open", "the attempt no longer takes a report");
  }
  Job* j = FindJobLocked(job_id);
  a->state = "completed";
  OJson result = request["result"];
  if (j != nullptr) {
    if (j->state != "canceled") {
      j->state = "done";
    }
    j->completed_at = NowText();
    j->result = result;
  }
  if (Claim* c = ClaimOfJobLocked(job_id); c != nullptr) {
    if (status == "SUCCESS") {
      c->state = "succeeded";
      OJson earlier{{"status", status}};
      if (result.contains("data")) {
        earlier["data"] = result["data"];
      }
      c->result = earlier;
    } else {
      c->state = "released";
    }
  }
  RecordCompletionLocked(client_id, job_id, request, 200, "accepted");
  return Reply{200, OJson{{"ok", true}, {"job_id", job_id}}};
}

// --- views ---

OJson Planner::Completions() {
  std::lock_guard lock(mu_);
  return completions_;
}

OJson Planner::Snapshot() {
  std::lock_guard lock(mu_);
  ExpireLocked();
  OJson clients = OJson::array();
  for (auto& [id, c] : clients_) {
    clients.push_back(OJson{{"client_id", c->id},
                            {"client_name", c->name},
                            {"platform", c->platform},
                            {"arch", c->arch},
                            {"version", c->version},
                            {"paired_at", c->paired_at},
                            {"revoked_at", c->revoked_at.empty() ? OJson(nullptr) : OJson(c->revoked_at)},
                            {"last_seen", c->last_seen},
                            {"settings", SettingsJsonLocked(*c)}});
  }
  OJson pairings = OJson::array();
  for (auto& [id, p] : pairings_) {
    std::string state = p->state;
    if (state == "pending" && Now() >= p->expires) {
      state = "expired";
    }
    pairings.push_back(OJson{{"pairing_id", p->id},
                             {"pairing_code", p->code},
                             {"client_name", p->client_name},
                             {"platform", p->platform},
                             {"arch", p->arch},
                             {"version", p->version},
                             {"state", state},
                             {"expires_at", core::FormatRFC3339(core::Time::UTC(p->expires))},
                             {"client_id", p->client_id}});
  }
  OJson jobs = OJson::array();
  for (auto& j : jobs_) {
    jobs.push_back(JobJsonLocked(*j));
  }
  OJson claims = OJson::array();
  for (auto& [key, c] : claims_) {
    claims.push_back(OJson{{"dedupe_key", c->key},
                           {"claim_id", c->id},
                           {"state", c->state},
                           {"job_id", c->job_id},
                           {"attempt_id", c->attempt_id},
                           {"client_id", c->client_id},
                           {"expires_at", core::FormatRFC3339(core::Time::UTC(c->expires))},
                           {"result", c->result}});
  }
  return OJson{
      {"clients", clients}, {"pairings", pairings}, {"jobs", jobs}, {"claims", claims}, {"completions", completions_}};
}

}  // namespace loomcrest::demo
