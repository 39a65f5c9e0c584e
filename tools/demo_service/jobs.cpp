/*
 * Keeps jobs in the order they were added and moves them between the queue and the clients'
 * attempts. Add appends a job, Lease takes the queued one with the lowest seq and opens an
 * attempt, and Complete, Release, Cancel and Requeue move it on. Two indexes are shared by these
 * paths: queued_ mirrors which jobs are in state kQueued and open_ which attempts are kOpen, so
 * states change through SetState and CloseAttempt. Finished jobs and closed attempts stay in
 * memory, which lets JobJson show a job's whole history.
 */
#include "tools/demo_service/jobs.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/core/format.h"

namespace loomcrest::demo {

using nlohmann::json;

namespace {

bool ValidJobID(std::string_view id) {
  // The length is checked here because the character test alone would accept an empty id; bytes
  // outside ASCII fail that test.
  if (id.empty() || id.size() > 128) {
    return false;
  }
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

}  // namespace

std::string_view StateText(JobState s) {
  // Indexed by the enum's numeric value, so the texts must keep the order of JobState; at() throws
  // for a value beyond the table.
  static constexpr std::array<std::string_view, 4> kTexts = {"queued", "leased", "done", "canceled"};
  return kTexts.at(static_cast<size_t>(s));
}

std::string_view StateText(AttemptState s) {
  static constexpr std::array<std::string_view, 4> kTexts = {"open", "completed", "expired", "superseded"};
  return kTexts.at(static_cast<size_t>(s));
}

Reply Jobs::Add(const json& job, const std::string& now_text) {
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
  if (j->id.empty()) {
    // The counter may run into an id the admin chose: if "job-1" is taken, the loop goes on to
    // "job-2". Generated ids skip ValidJobID.
    do {
      j->id = fmt::format("job-{}", next_job_++);
    } while (Find(j->id) != nullptr);
  } else if (!ValidJobID(j->id)) {
    return BadRequest("job_id may hold only letters, digits, '-', '_' and '.'");
  } else if (Find(j->id) != nullptr) {
    return ErrorReply(409, "job_exists", "a job with this id exists");
  }
  j->created_at = now_text;
  // seq doubles as the index into jobs_, which Lease relies on, so it must be the size before the
  // push_back below and jobs must not be removed or reordered.
  j->seq = jobs_.size();
  OJson out = JobJson(*j);
  // The raw pointer stays good when jobs_ grows, because the vector moves the unique_ptr and not
  // the Job. It has to be taken before j is moved away.
  by_id_[j->id] = j.get();
  queued_.insert(j->seq);
  jobs_.push_back(std::move(j));
  changed_();
  return Reply{201, out};
}

Job* Jobs::Find(const std::string& id) {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// A job keeps its seq for life, so one that is queued again returns to its old place, not to the
// end: with queued_ {2, 5}, requeuing seq 0 gives {0, 2, 5} and it is leased next. Setting the
// same state twice does no harm to the set.
void Jobs::SetState(Job& j, JobState s) {
  j.state = s;
  if (s == JobState::kQueued) {
    queued_.insert(j.seq);
  } else {
    queued_.erase(j.seq);
  }
}

void Jobs::CloseAttempt(Attempt& a, AttemptState s) {
  a.state = s;
  open_.erase(a.id);
}

Reply Jobs::Cancel(const std::string& id, const std::string& now_text) {
  Job* j = Find(id);
  if (j == nullptr) {
    return ErrorReply(404, "job_not_found", "unknown job");
  }
  if (j->state == JobState::kDone) {
    return ErrorReply(409, "job_finished", "the job already has a result");
  }
  // Canceling twice answers 200 again but keeps the first canceled_at. An attempt still open on a
  // leased job is left open, so its client can go on reporting.
  if (j->state != JobState::kCanceled) {
    SetState(*j, JobState::kCanceled);
    j->canceled_at = now_text;
    changed_();
  }
  return Reply{200, JobJson(*j)};
}

Reply Jobs::Requeue(const std::string& id) {
  Job* j = Find(id);
  if (j == nullptr) {
    return ErrorReply(404, "job_not_found", "unknown job");
  }
  // The open attempt is closed first, or it would stay in open_ beside the next one. Release
  // queues the job only if it was leased; SetState below covers done and canceled jobs. The
  // attempt list and the retries count are kept.
  if (Attempt* a = FindAttempt(j->current_attempt); a != nullptr) {
    Release(*a, AttemptState::kSuperseded);
  }
  SetState(*j, JobState::kQueued);
  j->canceled_at.clear();
  j->completed_at.clear();
  j->result = nullptr;
  j->checksum = ChecksumCheck::kNone;
  changed_();
  return Reply{200, JobJson(*j)};
}

void Jobs::Release(Attempt& a, AttemptState why) {
  if (a.state != AttemptState::kOpen) {
    return;
  }
  CloseAttempt(a, why);
  // Only the attempt that currently holds the job may put it back: a canceled job stays canceled,
  // and an older attempt can't pull the job from under a newer one.
  if (Job* j = Find(a.job_id); j != nullptr && j->state == JobState::kLeased && j->current_attempt == a.id) {
    SetState(*j, JobState::kQueued);
  }
}

void Jobs::Expire(core::TimePoint now) {
  bool changed = false;
  // Works on a copy because Release erases from open_ while the loop runs. Ids in open_ have an
  // entry in attempts_, so the pointer needs no null check.
  for (const std::string& id : std::vector<std::string>(open_.begin(), open_.end())) {
    // The lease ends at its very instant: leased at second 100 for 30 seconds, the attempt is
    // expired at 130, not at 131.
    if (Attempt* a = FindAttempt(id); now >= a->expires) {
      Release(*a, AttemptState::kExpired);
      changed = true;
    }
  }
  if (changed) {
    changed_();
  }
}

// Doesn't call changed_ itself; Lease does so on both of its ways out, and another caller has to
// do its own.
void Jobs::ReleaseOpenAttemptsOf(const std::string& client_id) {
  for (const std::string& id : std::vector<std::string>(open_.begin(), open_.end())) {
    if (Attempt* a = FindAttempt(id); a->client_id == client_id) {
      Release(*a, AttemptState::kSuperseded);
    }
  }
}

Reply Jobs::Lease(const std::string& client_id, core::TimePoint now, core::Duration lease, int64_t idle_retry_seconds,
                  int64_t max_parallel) {
  // After a restart the client gets the jobs it held back under new attempts;
  // below its limit it is leasing one more to run beside them.
  const auto held =
      std::ranges::count_if(open_, [&](const std::string& id) { return FindAttempt(id)->client_id == client_id; });
  // A limit of 0 or less counts as 1. With a limit of 2, a client holding one attempt keeps it and
  // gets a second job; holding two, it loses both before the next lease. Since those jobs are
  // queued again first, it may get one of them straight back.
  if (held >= std::max<int64_t>(max_parallel, 1)) {
    ReleaseOpenAttemptsOf(client_id);
  }
  if (queued_.empty()) {
    changed_();
    return Reply{200, OJson{{"job", nullptr}, {"retry_after_seconds", idle_retry_seconds}}};
  }
  Job& job = *jobs_[*queued_.begin()];
  auto a = std::make_unique<Attempt>();
  // next_attempt_ runs across all jobs, so the ids are unique: job "job-3" at count 7 gives
  // "att-job-3-7".
  a->id = fmt::format("att-{}-{}", job.id, next_attempt_++);
  a->job_id = job.id;
  a->client_id = client_id;
  a->leased_at = TimeText(now);
  a->expires = now + lease;
  SetState(job, JobState::kLeased);
  job.current_attempt = a->id;
  job.attempts.push_back(a->id);
  // The answer is built while a still owns the attempt; after the move into attempts_ below, a is
  // null.
  OJson out{{"job", OJson{{"job_id", job.id},
                          {"type", job.type},
                          {"payload", job.payload},
                          {"lease", OJson{{"attempt_id", a->id}, {"expires_at", TimeText(a->expires)}}}}},
            {"retry_after_seconds", 0}};
  open_.insert(a->id);
  attempts_[a->id] = std::move(a);
  changed_();
  return Reply{200, out};
}

Attempt* Jobs::FindAttempt(const std::string& id) {
  auto it = attempts_.find(id);
  return it == attempts_.end() ? nullptr : it->second.get();
}

const Attempt* Jobs::FindAttempt(const std::string& id) const {
  auto it = attempts_.find(id);
  return it == attempts_.end() ? nullptr : it->second.get();
}

Attempt* Jobs::OwnAttempt(const std::string& client_id, const std::string& job_id, const std::string& attempt_id,
                          Reply* refusal) {
  // An unknown id, another job's attempt and another client's attempt get the same refusal. The
  // state isn't looked at, so a closed attempt is returned too and the caller has to check it.
  Attempt* a = FindAttempt(core::TrimSpace(attempt_id));
  if (a == nullptr || a->job_id != job_id || a->client_id != client_id) {
    *refusal = ErrorReply(404, "attempt_not_found", "no such attempt for this job and client");
    return nullptr;
  }
  return a;
}

void Jobs::Extend(Attempt& a, core::TimePoint until, const OJson* progress) {
  // Sets the end outright instead of adding to it. A heartbeat without progress leaves the last
  // reported progress in place.
  a.expires = until;
  a.heartbeats++;
  if (progress != nullptr) {
    a.last_progress = *progress;
  }
  changed_();
}

void Jobs::Complete(Attempt& a, const OJson& result, const std::string& now_text, bool again) {
  CloseAttempt(a, AttemptState::kCompleted);
  if (Job* j = Find(a.job_id); j != nullptr) {
    a.checksum = result.value("status", "") == "SUCCESS" ? CheckReported(j->payload, result) : ChecksumCheck::kNone;
    j->checksum = a.checksum;
    // A report on a canceled job doesn't revive it, yet its result and completed_at are still
    // recorded below. With again set, the job is queued while showing the result of the failed
    // try.
    if (j->state != JobState::kCanceled) {
      j->retries += again ? 1 : 0;
      SetState(*j, again ? JobState::kQueued : JobState::kDone);
    }
    j->completed_at = now_text;
    j->result = result;
  }
  changed_();
}

OJson Jobs::JobJson(const Job& j) const {
  OJson attempts = OJson::array();
  // Attempts are listed in the order they were leased, so the last is the newest; AdminPage takes
  // the progress from there.
  for (const auto& id : j.attempts) {
    if (const Attempt* a = FindAttempt(id)) {
      attempts.push_back(OJson{{"attempt_id", a->id},
                               {"client_id", a->client_id},
                               {"state", StateText(a->state)},
                               {"leased_at", a->leased_at},
                               {"expires_at", TimeText(a->expires)},
                               {"heartbeats", a->heartbeats},
                               {"last_progress", a->last_progress},
                               {"checksum", CheckJson(a->checksum)}});
    }
  }
  return OJson{{"job_id", j.id},
               {"type", j.type},
               {"state", StateText(j.state)},
               {"created_at", j.created_at},
               {"canceled_at", TextOrNull(j.canceled_at)},
               {"completed_at", TextOrNull(j.completed_at)},
               {"result", j.result},
               {"checksum", CheckJson(j.checksum)},
               {"retries", j.retries},
               {"attempts", attempts},
               {"payload", j.payload}};
}

OJson Jobs::Json() const {
  OJson out = OJson::array();
  for (const auto& j : jobs_) {
    out.push_back(JobJson(*j));
  }
  return out;
}

}  // namespace loomcrest::demo
