/*
 * Runs a real Runner against fake services under a fake clock, with the jobs, faults and stop all
 * drawn from one seed, and collects the promises it broke. RunSchedule builds a Setup from the
 * seed, wires World into the API and file services, starts Run on another thread and lets Drive
 * advance time until the stop. Requests pass through World::Answer to a handler, which decides the
 * reply by Draw and records what it saw under World's mutex. Some promises are checked as requests
 * arrive, the rest in CheckEnd, which needs the Runner gone so that the record no longer changes.
 */
#include "tests/worker/random_schedule.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/api/client.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/download/http/download.h"
#include "internal/observe/observer.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/runner.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::worker::schedule {
namespace {

using namespace std::chrono_literals;
using core::json::Json;
using loomcrest::testing::FakeReply;
using loomcrest::testing::FakeService;
using loomcrest::testing::RecordedRequest;
using loomcrest::testing::TempDir;
using Clock = std::chrono::steady_clock;

// The handlers for these paths are registered in World::Serve; the `*` stands for the job id,
// which the handlers do not read, since they identify the attempt by attempt_id in the body.
constexpr char kLeasePath[] = "/api/client/v1/jobs/lease";
constexpr char kClaimPath[] = "/api/client/v1/dedupe/claim";
constexpr char kConfigPath[] = "/api/client/v1/config";
constexpr char kHeartbeatPattern[] = "/api/client/v1/jobs/*/heartbeat";
constexpr char kCompletePattern[] = "/api/client/v1/jobs/*/complete";
constexpr char kFilesPath[] = "/files/";  // the file source serves job j at /files/j

// Fake time per driver step; steps are taken only while no request is being answered.
constexpr core::Duration kStep = 100ms;
// A seed that has not settled by then is stuck.
constexpr core::Duration kFakeLimit = 4h;
// Real time after which Drive reports the seed as not settled and stops it; at twice this, 180 s,
// Drive gives up waiting for Run.
constexpr auto kRealLimit = 90s;
// A job is leased at most three times: the first attempt and two requeues.
constexpr int kMaxRequeues = 2;
constexpr size_t kBeatsPerMinute = 16;
constexpr size_t kLogTail = 80;

// Scrambles the bits so that neighbouring inputs give unrelated outputs. Each step can be undone,
// so two different inputs never give the same result.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The seed's draw for the n-th event of `what` on `who`, independent of thread order.
uint64_t Draw(uint64_t seed, std::string_view what, std::string_view who, uint64_t n) {
  // The "/" between the parts keeps pairs such as ("ab", "c") and ("a", "bc") from hashing the
  // same byte sequence.
  uint64_t h = 1469598103934665603ULL;
  for (std::string_view part : {what, std::string_view("/"), who}) {
    for (char c : part) {
      // The cast makes bytes above 127 hash alike whether char is signed or not, so a seed means
      // the same on each platform.
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
  }
  // n is added after the first Mix, so events 1, 2, 3 of one name start from a scrambled base and
  // the second Mix spreads them apart.
  return Mix(Mix(seed ^ h) + n);
}

// kAtRequest and kRevokeAtRequest fire inside World::Answer, on a service thread; kAtTime and
// kWhenSettled fire from Drive. Drive also ends the first three when the run settles before their
// moment comes.
enum class StopKind { kAtRequest, kAtTime, kWhenSettled, kRevokeAtRequest };

struct JobSpec {
  std::string id;
  std::string name;  // output file name; several jobs share one
  std::string content;
  // Sent as the instruction's dedupe_key, empty or not.
  std::string key;  // may be empty
  // Whether the lease also states expected_size.
  bool sized = false;
};

struct Setup {
  int parallel = 1;
  int64_t bandwidth_kib = 0;
  int64_t heartbeat_sec = 20;
  int64_t retry_after = 1;
  // Percentages.
  int lease503 = 0, claim503 = 0, claim_busy = 0, beat503 = 0, beat_cancel = 0, report503 = 0, file503 = 0,
      file_cut = 0, delay = 0;
  std::vector<std::pair<core::Duration, core::Duration>> outages;  // settings down in [from, to) after the start
  StopKind stop = StopKind::kWhenSettled;
  StopMode mode = StopMode::kShutdown;
  // Counts from 1 over the API and file requests together, in the order World::Answer numbers
  // them.
  uint64_t stop_request = 0;
  // Fake time, measured from the moment Drive starts.
  core::Duration stop_at{};
  std::vector<JobSpec> jobs;
};

// Taking the array by reference lets a braced list fix N. A value listed twice is twice as likely:
// {0, 0, 8, 32} gives 0 half of the time.
template <class T, size_t N>
T Pick(std::mt19937_64& rng, const T (&choices)[N]) {
  return choices[rng() % N];
}

std::string StopText(const Setup& s) {
  const char* mode = s.mode == StopMode::kPause ? "pause" : "shutdown";
  switch (s.stop) {
    case StopKind::kAtRequest:
      return fmt::format("{} at request {}", mode, s.stop_request);
    case StopKind::kAtTime:
      return fmt::format("{} after {} s", mode, std::chrono::duration_cast<std::chrono::seconds>(s.stop_at).count());
    case StopKind::kRevokeAtRequest:
      return fmt::format("revocation at request {}", s.stop_request);
    // This kind ignores the drawn mode, as World::Stop does, so the text always says shutdown.
    case StopKind::kWhenSettled:
      break;
  }
  return "shutdown when settled";
}

// Makes 3 to 12 jobs over 1 to 4 file names. With more jobs than names, some jobs must often
// compete for one destination, which is what the overwrite checks need.
std::vector<JobSpec> MakeJobs(std::mt19937_64& rng) {
  const int count = 3 + static_cast<int>(rng() % 10);
  const int names = 1 + static_cast<int>(rng() % 4);
  std::vector<JobSpec> jobs;
  for (int i = 1; i <= count; ++i) {
    JobSpec j;
    j.id = "j" + std::to_string(i);
    j.name = "f" + std::to_string(rng() % names) + ".bin";
    // Never empty: 1 to 40000 random bytes, so in practice the content tells which job wrote a
    // file. CheckSuccess relies on that.
    j.content.resize(1 + rng() % 40000);
    for (char& c : j.content) {
      c = static_cast<char>(rng());
    }
    // About seven jobs in ten get a key, unique to the job.
    j.key = rng() % 10 < 7 ? "key-" + j.id : "";
    j.sized = rng() % 2 == 0;
    jobs.push_back(std::move(j));
  }
  return jobs;
}

// The order of the draws is part of what a seed means. Adding, removing or moving one shifts the
// values drawn after it, so old seeds would no longer replay the same run.
Setup MakeSetup(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Setup s;
  s.parallel = 1 + static_cast<int>(rng() % 8);
  s.bandwidth_kib = Pick(rng, {0, 0, 8, 32});
  s.heartbeat_sec = Pick(rng, {5, 10, 20});
  s.retry_after = Pick(rng, {1, 2, 5});
  s.lease503 = Pick(rng, {0, 10, 30});
  s.claim503 = Pick(rng, {0, 10, 30});
  s.claim_busy = Pick(rng, {0, 0, 10});
  s.beat503 = Pick(rng, {0, 20, 50});
  s.beat_cancel = Pick(rng, {0, 10, 30});
  s.report503 = Pick(rng, {0, 30, 60});
  s.file503 = Pick(rng, {0, 10, 20});
  s.file_cut = Pick(rng, {0, 20, 40});
  s.delay = Pick(rng, {0, 20, 50});
  // Zero to two outages, each starting 0 to 299 s in and lasting 30 to 629 s. They may overlap,
  // which World::Config accepts because it asks whether any of them covers the moment.
  for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
    const auto from = std::chrono::seconds(rng() % 300);
    s.outages.emplace_back(from, from + std::chrono::seconds(30 + rng() % 600));
  }
  // Of six equal chances, two stop at a request, two at a time, one when settled and one by
  // revocation.
  s.stop = Pick(rng, {StopKind::kAtRequest, StopKind::kAtRequest, StopKind::kAtTime, StopKind::kAtTime,
                      StopKind::kWhenSettled, StopKind::kRevokeAtRequest});
  // The mode, request number and time are drawn whatever the stop kind, so the jobs below come
  // from the same place in the sequence.
  s.mode = rng() % 2 == 0 ? StopMode::kPause : StopMode::kShutdown;
  s.stop_request = 1 + rng() % 120;
  s.stop_at = std::chrono::milliseconds(rng() % 180000);
  s.jobs = MakeJobs(rng);
  return s;
}

std::string SetupText(const Setup& s) {
  std::string out = fmt::format(
      "jobs={} limit={}KiB/s heartbeat={}s retry_after={}s faults%: lease={} claim={} busy={} beat={} cancel={} "
      "report={} file503={} cut={} delay={}; outages={}; stop: {}",
      s.jobs.size(), s.bandwidth_kib, s.heartbeat_sec, s.retry_after, s.lease503, s.claim503, s.claim_busy, s.beat503,
      s.beat_cancel, s.report503, s.file503, s.file_cut, s.delay, s.outages.size(), StopText(s));
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A marker rather than an error: a missing file then simply differs from the bytes a check
    // expects.
    return "<missing>";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the last kLogTail lines for a failing seed's description. It is locked because the
// worker's threads may log while RunSchedule reads the lines.
class TailSink final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Drops trailing newlines. For a line of nothing but newlines the search gives npos, and npos
    // + 1 wraps to 0, leaving an empty line.
    lines_.emplace_back(line.substr(0, line.find_last_not_of('\n') + 1));
    if (lines_.size() > kLogTail) {
      lines_.pop_front();
    }
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
  }

 private:
  std::mutex mu_;
  std::deque<std::string> lines_;
};

// What the fake service knows of one leased attempt.
struct AttemptRec {
  // Index into Setup::jobs.
  size_t job = 0;
  // Set through LeaseObserver. A lease answered by the service but lost on the way, for example
  // because of the stop, stays unconfirmed, and CheckEnd does not demand a report for it.
  bool confirmed = false;  // the worker saw the lease
  bool accepted = false;
  std::string status, error, report;  // the accepted report
  bool failed_once = false;           // a report was answered 503
  bool canceled = false;              // a heartbeat told it "job_canceled"
  // Each counter also serves as the event number for Draw, so a retry gets a fresh draw instead of
  // the same fault again.
  int claims = 0, beats = 0, gets = 0;
  std::vector<core::SteadyPoint> beat_times;
};

// The fake planning service and file source of one seed, and the record of
// what the worker did against them.
class World {
 public:
  World(uint64_t seed, Setup setup, std::shared_ptr<core::FakeClock> clock, std::string dir)
      : seed_(seed), s_(std::move(setup)), clock_(std::move(clock)), dir_(std::move(dir)), start_(clock_->Steady()) {
    for (size_t i = 0; i < s_.jobs.size(); ++i) {
      queue_.push_back(i);
    }
  }

  // Call before the worker starts. The handlers capture this, so the World must outlive both
  // services.
  void Serve(FakeService& api, FakeService& files) {
    api_ = &api;
    // Leases are built from this address, so it must be set before a lease can be answered.
    files_url_ = files.BaseURL();
    api.SetHandler(kLeasePath, [this](const RecordedRequest& r) { return Answer(r, &World::Lease); });
    api.SetHandler(kClaimPath, [this](const RecordedRequest& r) { return Answer(r, &World::Claim); });
    api.SetHandler(kHeartbeatPattern, [this](const RecordedRequest& r) { return Answer(r, &World::Beat); });
    api.SetHandler(kCompletePattern, [this](const RecordedRequest& r) { return Answer(r, &World::Complete); });
    api.SetHandler(kConfigPath, [this](const RecordedRequest& r) { return Answer(r, &World::Config); });
    files.SetHandler(std::string(kFilesPath) + "*",
                     [this](const RecordedRequest& r) { return Answer(r, &World::File); });
  }
  // Must be called before Run starts, since the very first request may already call Stop from a
  // service thread.
  void SetStop(std::shared_ptr<StopRequest> stop, std::function<void()> cancel) {
    stop_ = std::move(stop);
    cancel_ = std::move(cancel);
  }

  // Ends the run the way the seed says (once).
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) {
        return;
      }
      // The flag is set under the lock, so of several callers one goes on. The lock is released
      // before the actions below, because cancelling can wake code that calls back into this
      // World.
      stopped_ = true;
    }
    if (s_.stop == StopKind::kRevokeAtRequest) {
      // Nothing is cancelled here: the worker has to learn of the revocation from an answer and
      // end Run by itself.
      api_->SetRevoked(true);
      return;
    }
    // The mode is set before the cancellation, so a worker woken by the cancelled context finds it
    // in place.
    stop_->Set(s_.stop == StopKind::kWhenSettled ? StopMode::kShutdown : s_.mode);
    cancel_();
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Read by Drive without the mutex, hence the atomic counter.
  bool Busy() const { return in_flight_.load() > 0; }
  // Nothing queued and every attempt reported.
  bool Settled() {
    std::lock_guard lock(mu_);
    return queue_.empty() && std::ranges::all_of(attempts_, [](const auto& a) { return a.second.accepted; });
  }
  void Confirm(std::string_view job_id) {
    std::lock_guard lock(mu_);
    // The observer is given a job id, not an attempt. The latest attempt is the right one because
    // a job is queued again only after its previous attempt was reported.
    if (auto it = latest_.find(std::string(job_id)); it != latest_.end()) {
      attempts_[it->second].confirmed = true;
    }
  }

  void EngineBegan(const std::string& attempt, const std::string& dest, const core::ContextPtr& ctx) {
    std::lock_guard lock(mu_);
    for (const auto& [other, other_ctx] : writing_[dest]) {
      // A writer whose context is already done may still be winding down, so it does not count as
      // a second writer. Two writers with live contexts for one destination break the promise.
      if (!other_ctx->Done()) {
        Break(fmt::format("attempt {} began writing {} while attempt {} still wrote it", attempt, Base(dest), other));
      }
    }
    writing_[dest].emplace_back(attempt, ctx);
  }
  void EngineEnded(const std::string& attempt, const std::string& dest) {
    std::lock_guard lock(mu_);
    std::erase_if(writing_[dest], [&](const auto& w) { return w.first == attempt; });
  }

  // Records a broken promise (takes the lock).
  void Report(std::string what) {
    std::lock_guard lock(mu_);
    Break(std::move(what));
  }
  // The checks that need the whole run; call after the Runner is gone.
  void CheckEnd(bool revoked);
  ScheduleResult Result() {
    std::lock_guard lock(mu_);
    ScheduleResult r;
    r.Broken = broken_;
    r.Faults = faults_;
    for (const auto& [id, a] : attempts_) {
      // Unconfirmed leases are left out, so Reports can exceed Attempts if a report came for one
      // of them.
      r.Attempts += a.confirmed ? 1 : 0;
      r.Reports += a.accepted ? 1 : 0;
    }
    return r;
  }
  std::string State() {
    std::lock_guard lock(mu_);
    std::string open;
    for (const auto& [id, a] : attempts_) {
      if (!a.accepted) {
        open += " " + id;
      }
    }
    return fmt::format("queued={} unreported:{}", queue_.size(), open.empty() ? " none" : open);
  }

 private:
  using Handler = FakeReply (World::*)(const RecordedRequest&);
  FakeReply Answer(const RecordedRequest& r, Handler h);
  FakeReply Lease(const RecordedRequest& r);
  FakeReply Claim(const RecordedRequest& r);
  FakeReply Beat(const RecordedRequest& r);
  FakeReply Complete(const RecordedRequest& r);
  FakeReply Config(const RecordedRequest& r);
  FakeReply File(const RecordedRequest& r);
  std::string LeaseBody(size_t job, const std::string& attempt) const;
  void CheckSuccess(const AttemptRec& a, const Json& result);
  void CheckSettingsPace();
  void CheckLeasePace();

  void Break(std::string what) { broken_.push_back(std::move(what)); }  // mu_ held
  // Decides a fault with pct chances in 100 and counts it; mu_ held. With pct 30, draws ending in
  // 00 to 29 hit. The same what, who and n always give the same answer, so callers pass a running
  // number.
  bool Roll(int pct, std::string_view what, std::string_view who, uint64_t n) {
    const bool hit = pct > 0 && Draw(seed_, what, who, n) % 100 < static_cast<uint64_t>(pct);
    faults_ += hit ? 1 : 0;
    return hit;
  }
  std::string Dest(const JobSpec& j) const { return (std::filesystem::path(dir_) / j.name).string(); }
  static std::string Base(const std::string& path) { return std::filesystem::path(path).filename().string(); }
  // Call with mu_ held. The pointer stays good while other attempts are added, since map nodes do
  // not move and attempts_ is never erased from.
  AttemptRec* Find(const std::string& attempt) {
    auto it = attempts_.find(attempt);
    return it == attempts_.end() ? nullptr : &it->second;
  }
  static FakeReply Unavailable() { return FakeReply::Json(503, R"({"error":"unavailable"})"); }

  const uint64_t seed_;
  const Setup s_;
  const std::shared_ptr<core::FakeClock> clock_;
  const std::string dir_;
  // Declared after clock_, because members are initialised in declaration order and this one reads
  // the clock.
  const core::SteadyPoint start_;
  FakeService* api_ = nullptr;
  std::string files_url_;
  std::shared_ptr<StopRequest> stop_;
  std::function<void()> cancel_;
  std::atomic<int> in_flight_{0};

  // Guards the fields below. Those above are set before the worker starts, apart from the atomic
  // counter.
  std::mutex mu_;
  bool stopped_ = false;
  uint64_t requests_ = 0, leases_ = 0;
  int faults_ = 0;
  std::deque<size_t> queue_;
  std::map<std::string, AttemptRec> attempts_;
  std::map<std::string, std::string> latest_;  // job id -> its last attempt
  // Job index to the number of times it was queued again.
  std::map<size_t, int> requeues_;
  std::map<std::string, std::pair<size_t, std::string>> finished_;  // dest -> first finisher, its bytes
  // Destination to the attempts now inside the engine, each with its context.
  std::map<std::string, std::vector<std::pair<std::string, core::ContextPtr>>> writing_;
  std::vector<std::pair<core::SteadyPoint, bool>> settings_;  // when asked, whether answered
  std::vector<std::pair<core::SteadyPoint, bool>> leases_at_;
  std::vector<std::string> broken_;
};

// The common way in for each handler: it marks the request in flight, numbers it, applies the stop
// and the delay, then answers.
FakeReply World::Answer(const RecordedRequest& r, Handler h) {
  ++in_flight_;
  // Lowers the count on every way out. Drive holds the clock while the count is above zero, so a
  // missed decrement would freeze fake time until the real limit.
  struct Done {
    std::atomic<int>& n;
    ~Done() { --n; }
  } done{in_flight_};
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    n = ++requests_;
  }
  const bool stop_here =
      (s_.stop == StopKind::kAtRequest || s_.stop == StopKind::kRevokeAtRequest) && n == s_.stop_request;
  if (stop_here) {
    // Called with mu_ free, as Stop locks it. It runs before the handler, so the handler of this
    // very request already sees stopped_ set.
    Stop();
  }
  if (const uint64_t d = Draw(seed_, "delay", "", n); s_.delay > 0 && d % 100 < static_cast<uint64_t>(s_.delay)) {
    // A real sleep under 3 ms, without the lock, so that concurrent requests can overtake each
    // other. One draw gives both choice and length: with delay 20, a draw of 4010 hits (10 < 20)
    // and sleeps 1010 µs.
    std::this_thread::sleep_for(std::chrono::microseconds(d % 3000));
  }
  return (this->*h)(r);
}

std::string World::LeaseBody(size_t job, const std::string& attempt) const {
  const JobSpec& j = s_.jobs[job];
  // Starts from the fake's standard lease body and changes just the fields this schedule cares
  // about.
  Json out = Json::parse(FakeService::LeaseJobBody(j.id, files_url_ + kFilesPath + j.id, j.name));
  Json& in = out["job"]["payload"]["download"]["instruction"];
  in["dedupe_key"] = j.key;
  if (j.sized) {
    in["expected_size"] = j.content.size();
  }
  out["job"]["lease"]["attempt_id"] = attempt;
  return out.dump();
}

FakeReply World::Lease(const RecordedRequest& /*r*/) {
  std::lock_guard lock(mu_);
  // The roll comes before the queue is touched, so a lease answered 503 loses no job.
  const bool fail = Roll(s_.lease503, "lease", "", ++leases_);
  leases_at_.emplace_back(clock_->Steady(), !fail);
  if (fail) {
    return Unavailable();
  }
  if (queue_.empty()) {
    return FakeReply::Json(200, Json{{"job", nullptr}, {"retry_after_seconds", s_.retry_after}}.dump());
  }
  const size_t job = queue_.front();
  queue_.pop_front();
  const std::string& id = s_.jobs[job].id;
  // The first lease of j3 is "j3-a1"; after one requeue it is "j3-a2". Attempt ids are therefore
  // never reused.
  const std::string attempt = fmt::format("{}-a{}", id, requeues_[job] + 1);
  attempts_[attempt].job = job;
  latest_[id] = attempt;
  return FakeReply::Json(200, LeaseBody(job, attempt));
}

FakeReply World::Claim(const RecordedRequest& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  // Parsing without exceptions turns a malformed body into a non-object, which ends up as an empty
  // attempt id.
  const std::string attempt = body.is_object() ? body.value("attempt_id", "") : "";
  std::lock_guard lock(mu_);
  AttemptRec* a = Find(attempt);
  const int n = a != nullptr ? ++a->claims : 0;
  if (Roll(s_.claim503, "claim", attempt, n)) {
    return Unavailable();
  }
  // A separate draw name keeps this roll independent of the 503 roll above, though both use the
  // same n.
  const char* status = Roll(s_.claim_busy, "busy", attempt, n) ? "IN_PROGRESS" : "CLAIMED";
  return FakeReply::Json(200, Json{{"status", status},
                                   {"claim_id", "claim-" + attempt},
                                   {"lease_expires_at", "2030-01-01T00:00:00Z"},
                                   {"result_job_id", ""},
                                   {"result", nullptr}}
                                  .dump());
}

FakeReply World::Beat(const RecordedRequest& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  const std::string attempt = body.is_object() ? body.value("attempt_id", "") : "";
  std::lock_guard lock(mu_);
  AttemptRec* a = Find(attempt);
  if (a == nullptr) {
    Break("heartbeat for an attempt never leased: " + attempt);
    return FakeReply::Json(404, R"({"error":"attempt_not_found"})");
  }
  // Recorded before the reply is chosen, so refused heartbeats count towards the pace check too.
  a->beat_times.push_back(clock_->Steady());
  const int n = ++a->beats;
  // The service cancels the job at the heartbeat the seed picks, and keeps saying so.
  const uint64_t cancel_draw = Draw(seed_, "cancel", attempt, 0);
  // The draw uses a fixed n of 0, so each heartbeat of an attempt sees the same one. Its last two
  // digits say whether to cancel, the digits above them when. With beat_cancel 30, a draw of 12510
  // cancels (10 < 30) from the third heartbeat on, as 125 % 3 is 2.
  if (a->canceled || (s_.beat_cancel > 0 && cancel_draw % 100 < static_cast<uint64_t>(s_.beat_cancel) &&
                      n >= 1 + static_cast<int>(cancel_draw / 100 % 3))) {
    // Counted once per attempt, not for each repeated answer.
    faults_ += a->canceled ? 0 : 1;
    a->canceled = true;
    return FakeReply::Json(409, R"({"error":"job_canceled"})");
  }
  if (Roll(s_.beat503, "beat", attempt, n)) {
    return Unavailable();
  }
  return FakeReply::Json(200, R"({"ok":true,"lease_expires_at":"2030-01-01T00:00:00Z"})");
}

FakeReply World::Complete(const RecordedRequest& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  const std::string attempt = body.is_object() ? body.value("attempt_id", "") : "";
  const Json result = body.is_object() ? body.value("result", Json::object()) : Json::object();
  std::lock_guard lock(mu_);
  AttemptRec* a = Find(attempt);
  if (a == nullptr) {
    Break("report for an attempt never leased: " + attempt);
    return FakeReply::Json(404, R"({"error":"attempt_not_found"})");
  }
  if (a->accepted) {
    // A report cut short by the stop may come again after it; any other
    // second report, or a different one, breaks the promise.
    const bool same = result.value("status", "") == a->status && result.value("error", "") == a->error;
    if (!same || !stopped_) {
      Break(fmt::format("attempt {} reported twice: {} then {}", attempt, a->report, result.dump()));
    }
    return FakeReply::Json(409, R"({"error":"attempt_not_open"})");
  }
  // At most one failed report per attempt, none once the run is stopping
  // (a stop report is tried once), so exactly one must be accepted.
  if (!stopped_ && !a->failed_once && Roll(s_.report503, "report", attempt, 1)) {
    // This limits an attempt to one refusal. It happens before anything else is recorded, so the
    // repeated report is judged as if it were the first.
    a->failed_once = true;
    return Unavailable();
  }
  if (result.value("status", "") == "SUCCESS") {
    CheckSuccess(*a, result);
  }
  a->accepted = true;
  a->status = result.value("status", "");
  a->error = result.value("error", "");
  a->report = result.dump();
  // The requeue happens under the same lock as the acceptance above, so Settled cannot look
  // between them and find the job neither queued nor open. After two requeues the job stays
  // finished with its error.
  if (result.value("status", "") == "RETRYABLE_ERROR" && !stopped_ && requeues_[a->job] < kMaxRequeues) {
    ++requeues_[a->job];
    queue_.push_back(a->job);
  }
  return FakeReply::Json(200, R"({"ok":true})");
}

// A downloaded file has its job's bytes and is the first at its place; a file
// found there is the first finisher's.
void World::CheckSuccess(const AttemptRec& a, const Json& result) {
  const JobSpec& j = s_.jobs[a.job];
  const std::string dest = Dest(j);
  const Json data = result.value("data", Json::object());
  const std::string reason = data.value("reason", "");
  const std::string got = ReadFile(dest);
  auto first = finished_.find(dest);
  // No reason means the job downloaded the file itself; otherwise the report says why no download
  // was needed.
  if (reason.empty()) {
    if (data.value("file_path", "") != dest) {
      Break(fmt::format("job {} reported file_path {} for {}", j.id, data.value("file_path", ""), dest));
    }
    if (got != j.content) {
      Break(fmt::format("job {} reported SUCCESS but {} holds {} bytes that are not its {}", j.id, j.name, got.size(),
                        j.content.size()));
    }
    // The recorded finisher may be this very job: if another job reports EXISTS before the one
    // that wrote the file has reported, the file is already credited to its writer by its bytes.
    if (first != finished_.end() && first->second.first != a.job) {
      Break(fmt::format("job {} downloaded over {}, finished before by job {}", j.id, j.name,
                        s_.jobs[first->second.first].id));
    }
  } else if (reason == "EXISTS" && first != finished_.end() && got != first->second.second) {
    Break(
        fmt::format("job {} found {} changed since job {} finished it", j.id, j.name, s_.jobs[first->second.first].id));
  }
  // The first finisher is recorded once and stays; later reports are compared with it.
  if (first != finished_.end()) {
    return;
  }
  // Looks for the writer by content, not by who reports, because an EXISTS report can be the first
  // success at a destination while the file came from another job with the same name.
  for (size_t i = 0; i < s_.jobs.size(); ++i) {
    if (s_.jobs[i].name == j.name && s_.jobs[i].content == got) {
      finished_[dest] = {i, got};
      return;
    }
  }
  Break(fmt::format("job {} reported SUCCESS ({}) but {} holds no job's bytes ({} bytes)", j.id,
                    reason.empty() ? "downloaded" : reason, j.name, got.size()));
}

FakeReply World::Config(const RecordedRequest& /*r*/) {
  std::lock_guard lock(mu_);
  // Measured from the World's construction and compared with half-open ranges, so an outage from
  // 10 s to 40 s is over at exactly 40 s.
  const core::Duration since = clock_->Steady() - start_;
  const bool down =
      std::ranges::any_of(s_.outages, [&](const auto& o) { return since >= o.first && since < o.second; });
  settings_.emplace_back(clock_->Steady(), !down);
  if (down) {
    ++faults_;
    return Unavailable();
  }
  // These match what Settings gives the worker at the start, so an answered request leaves limits
  // and heartbeat interval as the seed set them.
  return FakeReply::Json(200, Json{{"poll_interval_sec", 5},
                                   {"max_parallel_downloads", s_.parallel},
                                   {"bandwidth_limit_kib_per_sec", s_.bandwidth_kib},
                                   {"heartbeat_interval_sec", s_.heartbeat_sec},
                                   {"heartbeat_extend_sec", 600},
                                   {"dedupe_claim_ttl_sec", 1800}}
                                  .dump());
}

// Serves a job's bytes with ranges and a fixed entity tag; some answers are
// 503, some are cut short.
FakeReply World::File(const RecordedRequest& r) {
  // "/files/j3" gives "j3".
  const std::string id = r.path.substr(r.path.rfind('/') + 1);
  std::lock_guard lock(mu_);
  auto job = std::ranges::find_if(s_.jobs, [&](const JobSpec& j) { return j.id == id; });
  auto it = latest_.find(id);
  if (job == s_.jobs.end() || it == latest_.end()) {
    return FakeReply::Json(404, R"({"error":"not_found"})");
  }
  const std::string& attempt = it->second;
  // File requests name the job alone, so they are counted against its latest attempt.
  const int n = ++attempts_[attempt].gets;
  if (Roll(s_.file503, "file503", attempt, n)) {
    return Unavailable();
  }
  FakeReply reply;
  const std::string range = r.Header("Range");
  // cpp-httplib cuts the body to the asked range itself.
  reply.status = range.empty() ? 200 : 206;
  reply.body = job->content;
  reply.content_type = "application/octet-stream";
  reply.headers = {{"ETag", "\"" + id + "-v1\""}, {"Accept-Ranges", "bytes"}};
  size_t from = 0;
  if (range.starts_with("bytes=")) {
    // Skips "bytes=" and stops at the dash: "bytes=500-" gives 500.
    from = std::strtoull(range.c_str() + 6, nullptr, 10);
  }
  // The condition leaves room for a cut and keeps the modulus below from being zero.
  if (from + 1 < reply.body.size() && Roll(s_.file_cut, "cut", attempt, n)) {
    // Falls between from + 1 and the last byte. From 100 in a 1000-byte body it is 101 + draw %
    // 899, so 101 to 999: the transfer gains at least one byte and misses at least one, and
    // resuming always makes progress.
    reply.cut_at_body_byte = from + 1 + Draw(seed_, "cut-at", attempt, n) % (reply.body.size() - from - 1);
  }
  return reply;
}

// Settings requests: at least 30 s apart, doubling while they fail, up to 5 min.
void World::CheckSettingsPace() {
  int failures = 0;
  for (size_t i = 1; i < settings_.size(); ++i) {
    // Failures in a row up to the previous request; one answered request resets the count.
    failures = settings_[i - 1].second ? 0 : failures + 1;
    // Waits run 30, 60, 120 and 240 s after one to four failures; the fifth would be 480 s and is
    // held at 5 min. Capping the shift at 10 keeps a long outage from overflowing the product.
    const core::Duration want =
        failures == 0 ? 30s : std::min<core::Duration>(30s * (1LL << std::min(failures - 1, 10)), 5min);
    const core::Duration gap = settings_[i].first - settings_[i - 1].first;
    if (gap < want) {
      Break(fmt::format("settings asked {} ms after the previous request ({} failed in a row), want {} ms",
                        gap.count() / 1000000, failures, want.count() / 1000000));
    }
  }
}

// A failed lease waits its back-off (0.5 s doubling to 30 s, less 20 % jitter).
void World::CheckLeasePace() {
  int failures = 0;
  for (size_t i = 1; i < leases_at_.size(); ++i) {
    failures = leases_at_[i - 1].second ? 0 : failures + 1;
    if (failures == 0) {
      // After an answered lease no minimum gap applies, whether it brought a job or not.
      continue;
    }
    // Taking 8/10 gives the shortest wait the jitter allows: 400 ms after one failure, 800 ms
    // after two, and 24 s from the seventh on, where 32 s is capped to 30 s.
    const core::Duration want = std::min<core::Duration>(500ms * (1LL << std::min(failures - 1, 10)), 30s) * 8 / 10;
    const core::Duration gap = leases_at_[i].first - leases_at_[i - 1].first;
    if (gap < want) {
      Break(fmt::format("lease asked {} ms after {} failed leases, want {} ms", gap.count() / 1000000, failures,
                        want.count() / 1000000));
    }
  }
}

void World::CheckEnd(bool revoked) {
  std::lock_guard lock(mu_);
  for (const auto& [id, a] : attempts_) {
    // A revoked worker may leave attempts unreported, as the service no longer accepts it.
    if (a.confirmed && !a.accepted && !revoked) {
      Break(fmt::format("attempt {} was leased and never reported", id));
    }
    // Four tries per tick, 2, 5 and 10 s apart, ticks at least 5 s apart:
    // never more than 16 in a minute, however the service answers.
    for (size_t i = kBeatsPerMinute; i < a.beat_times.size(); ++i) {
      // Compares each heartbeat with the one sixteen before it, so 17 within less than a minute
      // break the promise. Sixteen or fewer in total never enter the loop.
      if (a.beat_times[i] - a.beat_times[i - kBeatsPerMinute] < 1min) {
        Break(fmt::format("attempt {}: {} heartbeats within a minute", id, kBeatsPerMinute + 1));
        // One message per attempt is enough; a burst would otherwise repeat it for each later
        // heartbeat.
        break;
      }
    }
  }
  for (const auto& [dest, first] : finished_) {
    // Also catches a finished file that was deleted, since ReadFile then returns its marker.
    if (ReadFile(dest) != first.second) {
      Break(fmt::format("{}, finished by job {}, was replaced", Base(dest), s_.jobs[first.first].id));
    }
  }
  for (const auto& [dest, writers] : writing_) {
    if (!writers.empty()) {
      Break(fmt::format("{} still written after the Runner was gone", Base(dest)));
    }
  }
  CheckSettingsPace();
  CheckLeasePace();
}

// Tells the world which leases reached the worker.
class LeaseObserver final : public observe::Observer {
 public:
  explicit LeaseObserver(World* w) : w_(w) {}
  void JobLeased(std::string_view job_id, std::string_view) override { w_->Confirm(job_id); }

 private:
  World* w_;
};

// The real engines, watched for two writers of one destination.
class WatchedEngine final : public DownloadEngine {
 public:
  WatchedEngine(std::shared_ptr<DownloadEngine> inner, World* w) : inner_(std::move(inner)), w_(w) {}
  download::DownloadOutcome Download(const core::ContextPtr& ctx, const JobPlan& plan,
                                     const download::BandwidthBudgetPtr& budget,
                                     const download::ProgressPtr& progress) override {
    // Registered before the real engine can touch the destination and removed after it returned,
    // so the whole write lies inside the watched span.
    w_->EngineBegan(plan.Job.AttemptID, plan.Dest, ctx);
    download::DownloadOutcome out = inner_->Download(ctx, plan, budget, progress);
    w_->EngineEnded(plan.Job.AttemptID, plan.Dest);
    return out;
  }

 private:
  std::shared_ptr<DownloadEngine> inner_;
  World* w_;
};

// The worker's settings before its first answer from the service. They repeat the values
// World::Config serves, so a seed whose settings requests fail at first still runs with its own
// limits.
api::RuntimeSettings Settings(const Setup& s) {
  api::RuntimeSettings r = runtime::DefaultSettings();
  r.PollIntervalSec = 5;
  r.MaxParallelDownloads = s.parallel;
  r.BandwidthLimitKiBPerSec = s.bandwidth_kib;
  r.HeartbeatIntervalSec = s.heartbeat_sec;
  return r;
}

// Moves the fake clock on while the run works, stops it as the seed says,
// and waits for Run to return. False when Run did not return in time.
bool Drive(World& world, const Setup& s, core::FakeClock& clock, std::future<core::Error>& run) {
  const core::SteadyPoint start = clock.Steady();
  const auto real_start = Clock::now();
  while (run.wait_for(0s) != std::future_status::ready) {
    // The last resort, checked even after a stop: the caller gets false and must deal with a Run
    // that is still going.
    if (Clock::now() - real_start > 2 * kRealLimit) {
      return false;
    }
    // Read once per round, so the branches below agree even if a request stops the run in between.
    const bool stopped = world.Stopped();
    if (stopped && s.stop != StopKind::kRevokeAtRequest) {
      // After the stop time runs at its real pace: the stop reports have
      // their own short time limit. A revoked worker learns of it only from
      // its next request, so time goes on as before.
      clock.Advance(1ms);
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const core::Duration since = clock.Steady() - start;
    // Settling ends a run of any kind. Without it, a seed set to stop at request 110 that needs 60
    // requests would idle until the limit.
    if (!stopped && ((s.stop == StopKind::kAtTime && since >= s.stop_at) || world.Settled())) {
      world.Stop();
      continue;
    }
    if (!stopped && (since > kFakeLimit || Clock::now() - real_start > kRealLimit)) {
      // Reported before stopping, so the state shows what was still open when the seed got stuck.
      world.Report("not settled after " + std::to_string(since / 1min) + " fake minutes: " + world.State());
      world.Stop();
      continue;
    }
    // Holding the clock during a request keeps slow real answers from looking like long fake
    // waits.
    if (!world.Busy()) {
      clock.Advance(kStep);
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

}  // namespace

// Declaration order matters here: the World comes before the inner scope, so it outlives the
// services, engine and observer that point to it.
ScheduleResult RunSchedule(uint64_t seed) {
  const auto wall_start = Clock::now();
  const Setup setup = MakeSetup(seed);
  auto clock = std::make_shared<core::FakeClock>();
  TempDir dir;
  World world(seed, setup, clock, dir.str());
  auto tail = std::make_shared<TailSink>();
  // The previous sinks are kept so they can be put back on both ways out, normal or hanging.
  const auto sinks = core::LogSinks();
  core::SetLogSinks({tail});
  bool returned = true;
  core::Error end;
  {
    FakeService api_fake;
    FakeService files;
    world.Serve(api_fake, files);
    auto client = api::Client::New(api_fake.BaseURL(), "client-1", "token-1");
    download::HTTPClientOptions http;
    http.Clock = clock;
    http.StallTimeout = 1h;  // fake time runs fast; a cut ends a transfer instead
    RunnerOptions o;
    o.API = client;
    o.ClientID = "client-1";
    o.DownloadDir = dir.str();
    // The real engine runs inside WatchedEngine, so overlapping writers are seen without changing
    // how files are downloaded.
    o.Engine = std::make_shared<WatchedEngine>(
        NewDownloadEngine(std::make_shared<download::HTTPClient>(http), "", clock), &world);
    o.RuntimeConfig = runtime::NewConfigManager(client, Settings(setup));
    o.Observer = std::make_shared<LeaseObserver>(&world);
    o.Clock = clock;
    auto stop = std::make_shared<StopRequest>();
    o.Stop = stop;
    // Seeded with Mix(seed) rather than seed, so the worker's random numbers do not repeat the
    // sequence that MakeSetup drew from.
    auto rng = std::make_shared<std::mt19937_64>(Mix(seed));
    o.Rand = [rng] { return std::uniform_real_distribution<double>(0, 1)(*rng); };
    auto runner = std::make_unique<Runner>(o);
    auto [ctx, cancel] = core::WithCancel(core::Background());
    world.SetStop(stop, cancel);
    // The Runner is captured by reference, so it may be destroyed only after run.get() below has
    // returned.
    auto run = std::async(std::launch::async, [&runner, ctx = ctx] { return runner->Run(ctx); });
    returned = Drive(world, setup, *clock, run);
    if (!returned) {
      world.Report("Run did not return after the stop");
      // Restored before printing, as run.get() below may block for good and the later restore
      // would never be reached.
      core::SetLogSinks(sinks);
      ScheduleResult r = world.Result();
      r.Seed = seed;
      r.Parallel = setup.parallel;
      r.Setup = SetupText(setup);
      r.LogTail = tail->Lines();
      fmt::print(stderr, "{}", Describe(r));  // the run may never end: say which seed hangs now
      std::fflush(stderr);
    }
    // Waits for Run even when Drive gave up, because its thread still uses the objects of this
    // scope.
    end = run.get();
    runner.reset();  // joins every thread
  }
  core::SetLogSinks(sinks);
  // Needs both the seed's intent and the matching error. If a seed meant to revoke ends otherwise,
  // CheckEnd still demands a report for each confirmed attempt.
  const bool revoked = setup.stop == StopKind::kRevokeAtRequest && end == ErrClientRevoked;
  // No error and cancellation are the normal ends of a stopped run.
  if (end && end != core::ErrCanceled && !revoked) {
    world.Report("Run returned " + end.Message());
  }
  world.CheckEnd(revoked);
  ScheduleResult r = world.Result();
  r.Seed = seed;
  r.Parallel = setup.parallel;
  r.Setup = SetupText(setup);
  r.Wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wall_start);
  // The log tail is kept for broken seeds, or for any seed when the environment variable is set,
  // even to an empty value.
  if (!r.Broken.empty() || std::getenv("LOOMCREST_SCHEDULE_LOG") != nullptr) {
    r.LogTail = tail->Lines();
  }
  return r;
}

// Gives the setup, each broken promise, the log tail if kept, and a replay command. The seed is
// enough for the replay because setup and fault draws derive from it, though thread timing can
// still differ between runs.
std::string Describe(const ScheduleResult& r) {
  std::string out = fmt::format("seed {} (max_parallel_downloads {}): {} broken\n  setup: {}\n", r.Seed, r.Parallel,
                                r.Broken.size(), r.Setup);
  for (const std::string& b : r.Broken) {
    out += "  broken: " + b + "\n";
  }
  if (!r.LogTail.empty()) {
    out += "  last log lines:\n";
    for (const std::string& l : r.LogTail) {
      out += "    " + l + "\n";
    }
  }
  out += fmt::format("  replay: LOOMCREST_SEED={} build/tests/worker/worker_random_schedule_test\n", r.Seed);
  return out;
}

}  // namespace loomcrest::worker::schedule
