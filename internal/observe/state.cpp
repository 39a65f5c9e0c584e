/*
 * Gathers the worker's reports and the pairing flow's changes into one status guarded by mu_, and
 * hands out copies of it that are then turned into JSON. Incoming text is trimmed before the lock
 * is taken, and the helpers ending in Locked rely on their caller holding it exclusively. A lease
 * or a download report opens a row in jobs_, progress updates that row, and a finished or failed
 * download is copied from it into recent_. Snapshot reads all of this under one shared lock, so
 * its fields belong to the same moment. The JSON functions work on such copies alone and need no
 * lock.
 */
#include "internal/observe/state.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/texts/words.h"

namespace loomcrest::observe {
namespace {

// Whole-number speeds are written as integers, like the reference JSON form ("0", not "0.0").
core::json::OJson Number(double v) {
  // The bound of 9e18 lies just below the largest int64_t, so the cast cannot overflow; NaN and
  // infinity are ruled out before it. 1536.0 is written as 1536, while 1536.5 stays a double.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9e18) {
    return static_cast<int64_t>(v);
  }
  return v;
}

// Rounded to the nearest second, halves up; 0 for no estimate.
int64_t EtaSeconds(core::Duration eta) {
  if (eta <= core::Duration::zero()) {
    return 0;
  }
  // duration_cast cuts towards zero, so the part cut off decides the rounding: 2.5 s gives 2 with
  // 500 ms left and becomes 3, 2.4 s stays 2. An estimate below half a second also ends as 0.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(eta).count();
  if (eta - std::chrono::seconds(secs) >= std::chrono::milliseconds(500)) {
    ++secs;
  }
  return secs;
}

}  // namespace

std::string_view DownloadStateWord(DownloadState state) {
  switch (state) {
    case DownloadState::kRunning:
      return texts::kDownloadRunning;
    case DownloadState::kDone:
      return texts::kDownloadDone;
    case DownloadState::kPaused:
      return texts::kDownloadPaused;
    case DownloadState::kCancelled:
      return texts::kDownloadCancelled;
    case DownloadState::kFailed:
      return texts::kDownloadFailed;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new state lacks its word.
  return "";
}

core::json::OJson ToJSON(const DownloadSnapshot& d) {
  core::json::OJson o = core::json::OJson::object();
  o["target"] = d.Target;
  o["downloaded"] = d.Downloaded;
  o["total"] = d.Total;
  o["speed_bps"] = Number(d.SpeedBps);
  o["eta_seconds"] = d.ETASeconds;
  return o;
}

core::json::OJson ToJSON(const JobDownload& d) {
  core::json::OJson o = core::json::OJson::object();
  o["job_id"] = d.JobID;
  // Merges the download's keys into the same object, so an entry is flat instead of holding a
  // nested download.
  o.update(ToJSON(d.Download));
  return o;
}

core::json::OJson ToJSON(const RecentDownload& d) {
  core::json::OJson o = core::json::OJson::object();
  o["seq"] = d.Seq;
  o["target"] = d.Target;
  o["state"] = DownloadStateWord(d.State);
  o["downloaded"] = d.Downloaded;
  o["total"] = d.Total;
  o["ended_at"] = d.EndedAt;
  o["error"] = d.Error;
  return o;
}

std::string FailureCode(const core::Error& err) {
  if (!err) {
    return "";
  }
  // A full disk is recognised before the message is used, so its code stays the same whatever the
  // error's text says.
  return core::IsNoSpace(err) ? std::string("disk_full") : err.Message();
}

core::json::OJson ToJSON(const Snapshot& s) {
  core::json::OJson o = core::json::OJson::object();
  o["running"] = s.Running;
  o["connected"] = s.Connected;
  o["server_url"] = s.ServerURL;
  o["client_name"] = s.ClientName;
  o["client_id"] = s.ClientID;
  o["last_poll"] = s.LastPoll;
  o["current_job"] = s.CurrentJob;
  o["last_download"] = s.LastDownload;
  o["last_download_status"] = DownloadStatusWord(s);
  o["last_error"] = s.LastError;
  o["paired"] = s.Paired;
  o["pairing_active"] = s.PairingActive;
  o["pairing_status"] = s.PairingStatus;
  o["pairing_code"] = s.PairingCode;
  o["pairing_url"] = s.PairingURL;
  o["pairing_expiry"] = s.PairingExpiry;
  o["logs"] = s.Logs ? core::json::OJson(*s.Logs) : core::json::OJson(nullptr);
  if (s.ActiveDownload) {
    o["active_download"] = ToJSON(*s.ActiveDownload);
  }
  // Set to an array before the loop, so that an empty list is still written as [] and readers can
  // iterate without checking for the key.
  o["active_downloads"] = core::json::OJson::array();
  for (const JobDownload& d : s.ActiveDownloads) {
    o["active_downloads"].push_back(ToJSON(d));
  }
  o["recent_downloads"] = core::json::OJson::array();
  for (const RecentDownload& d : s.RecentDownloads) {
    o["recent_downloads"].push_back(ToJSON(d));
  }
  if (!s.Proxy.URL.empty() || s.Proxy.Only) {
    o["proxy"] =
        core::json::OJson{{"url", s.Proxy.URL}, {"from_environment", s.Proxy.FromEnvironment}, {"only", s.Proxy.Only}};
  }
  return o;
}

// The text is a format string known only at run time: it must take exactly what an integer
// argument fits, since a bad placeholder throws here instead of failing the build. Place 0 and
// negative places get the word without a number.
std::string QueuePlaceWord(int64_t place) {
  return place >= 1 ? fmt::format(fmt::runtime(texts::kDownloadQueuedAt), place) : std::string(texts::kDownloadQueued);
}

std::string DownloadStatusWord(const Snapshot& s) {
  return s.LastDownloadState ? std::string(DownloadStateWord(*s.LastDownloadState)) : std::string();
}

std::string EncodeSnapshot(const Snapshot& s) { return core::json::Encode(ToJSON(s)); }

std::string FormatTime(const core::Time& t) {
  if (t.IsZero()) {
    return "";
  }
  return core::FormatRFC3339(t.InLocal());
}

// Two fallbacks here carry later code: max_logs_ is never 0, which AppendLog needs for its modulo,
// and clock_ is replaced by the real clock when null, because EndedLocked dereferences it
// unchecked.
State::State(std::string_view server_url, std::string_view client_id, std::string_view client_name, int64_t max_logs,
             std::shared_ptr<core::Clock> clock)
    : server_url_(server_url),
      client_name_(core::TrimSpace(client_name)),
      client_id_(client_id),
      max_logs_(max_logs > 0 ? static_cast<size_t>(max_logs) : 100),
      paired_(!core::IsBlank(client_id)),
      clock_(clock ? std::move(clock) : core::RealClock()) {}

std::shared_ptr<State> NewState(std::string_view server_url, std::string_view client_id, std::string_view client_name,
                                int64_t max_logs, std::shared_ptr<core::Clock> clock) {
  return std::make_shared<State>(server_url, client_id, client_name, max_logs, std::move(clock));
}

void State::SetProxy(ProxyInfo proxy) {
  std::unique_lock lock(mu_);
  proxy_ = std::move(proxy);
}

void State::SetClientName(std::string_view name) {
  std::string n = core::TrimSpace(name);
  if (n.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  client_name_ = std::move(n);
}

// A blank argument leaves the stored value alone, so either one can be changed by itself. This
// call can turn paired_ on but not off; that is left to SetPaired, StartPairing and PairingFailed.
void State::SetIdentity(std::string_view server_url, std::string_view client_id) {
  std::unique_lock lock(mu_);
  if (!core::IsBlank(server_url)) {
    server_url_ = server_url;
  }
  if (!core::IsBlank(client_id)) {
    client_id_ = client_id;
    paired_ = true;
  }
}

void State::SetRunning(bool running) {
  std::unique_lock lock(mu_);
  running_ = running;
  // Stopping drops the rows together with their downloads, without recording these as ended. The
  // last download, the recent ones and the last error stay readable.
  if (!running) {
    ClearJobsLocked();
  }
}

void State::SetConnected(bool connected) {
  std::unique_lock lock(mu_);
  connected_ = connected;
}

void State::SetPaired(bool paired) {
  std::unique_lock lock(mu_);
  paired_ = paired;
  if (!paired) {
    client_id_.clear();
    connected_ = false;
    // Only the downloads go; the rows and their labels remain, so Snapshot can still name a
    // current job. Nothing is added to recent_, as no end was reported.
    for (jobRow& row : jobs_) {
      row.download.reset();
      row.queue_place.reset();
    }
  }
}

// Drops the old identity and jobs and sets the new code under one lock, so no snapshot shows a
// pairing code beside the former client id.
void State::StartPairing(std::string_view code, std::string_view pairing_url, const core::Time& expiry) {
  std::string c = core::TrimSpace(code);
  std::string u = core::TrimSpace(pairing_url);
  std::unique_lock lock(mu_);
  paired_ = false;
  running_ = false;
  connected_ = false;
  client_id_.clear();
  ClearJobsLocked();
  pairing_active_ = true;
  pairing_status_ = texts::kPairingWaiting;
  pairing_code_ = std::move(c);
  pairing_url_ = std::move(u);
  pairing_expiry_ = expiry;
}

void State::PairingPending(std::string_view message) {
  std::unique_lock lock(mu_);
  pairing_active_ = true;
  pairing_status_ = core::IsBlank(message) ? std::string(texts::kPairingWaiting) : std::string(message);
}

// Ends the pairing and clears its code and expiry, so a used code is no longer shown. connected_
// is not touched: it follows the next Poll or SetConnected.
void State::PairingApproved(std::string_view client_id) {
  std::string id = core::TrimSpace(client_id);
  std::unique_lock lock(mu_);
  paired_ = true;
  client_id_ = std::move(id);
  pairing_active_ = false;
  pairing_status_ = texts::kPaired;
  pairing_code_.clear();
  pairing_expiry_ = core::Time();
}

void State::PairingFailed(const core::Error& err) {
  std::string text = err ? err.Message() : std::string();
  std::unique_lock lock(mu_);
  paired_ = false;
  pairing_active_ = false;
  if (err) {
    // Copied first and moved second, since both fields need the text. Without an error the general
    // failure word is used and last_error_ keeps its value.
    pairing_status_ = text;
    last_error_ = std::move(text);
  } else {
    pairing_status_ = texts::kPairingFailed;
  }
}

void State::Poll(bool ok, const core::Time& at, const core::Error& err) {
  std::string text = err ? err.Message() : std::string();
  std::unique_lock lock(mu_);
  last_poll_ = at;
  connected_ = ok;
  // A poll without an error does not clear last_error_, so an earlier error remains visible after
  // the connection is back.
  if (err) {
    last_error_ = std::move(text);
  }
}

void State::Error(const core::Error& err) {
  if (!err) {
    return;
  }
  std::string text = err.Message();
  std::unique_lock lock(mu_);
  last_error_ = std::move(text);
}

// Finds the job's row or appends an empty one, which keeps jobs_ in the order the jobs first
// appeared. mu_ must be held exclusively. The reference points into a vector and is invalid once a
// row is added or erased.
State::jobRow& State::RowLocked(std::string_view job_id) {
  for (jobRow& row : jobs_) {
    if (row.id == job_id) {
      return row;
    }
  }
  jobs_.emplace_back().id = job_id;
  return jobs_.back();
}

void State::ClearJobsLocked() { jobs_.clear(); }

void State::JobLeased(std::string_view job_id, std::string_view job_type) {
  std::string job = core::TrimSpace(fmt::format("{} ({})", job_id, job_type));
  std::unique_lock lock(mu_);
  // Must come before RowLocked, whose reference an erase could invalidate. It also means that an
  // ended job leased again gets a fresh row at the back instead of its old download.
  std::erase_if(jobs_, [](const jobRow& row) { return row.ended; });
  RowLocked(job_id).label = std::move(job);
}

void State::JobCleared(std::string_view job_id) {
  std::unique_lock lock(mu_);
  if (job_id.empty()) {
    ClearJobsLocked();
    return;
  }
  std::erase_if(jobs_, [&](const jobRow& row) { return row.id == job_id; });
}

void State::JobEnded(std::string_view job_id) {
  std::unique_lock lock(mu_);
  // Only other rows that have not ended count. With A and B running, the end of A erases its row;
  // the end of B then finds no other, so B stays and is marked ended.
  const bool others_run = std::ranges::any_of(jobs_, [&](const jobRow& r) { return r.id != job_id && !r.ended; });
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->id == job_id) {
      // Alone, it stays in view (with its error) until the next lease, as a single job always did.
      if (others_run) {
        jobs_.erase(it);
      } else {
        it->ended = true;
      }
      // Leaving at once matters: after the erase the iterator is no longer valid.
      return;
    }
  }
}

// Replaces whatever download the row held, so the byte counts begin at 0 again. The start number
// comes from a counter instead of the clock, so no two starts share one. A job never leased gets a
// row with an empty label.
void State::DownloadStarted(std::string_view job_id, std::string_view target) {
  std::string t = core::TrimSpace(target);
  if (t.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  jobRow& row = RowLocked(job_id);
  row.download = DownloadSnapshot{.Target = std::move(t)};
  row.queue_place.reset();
  row.started = ++starts_;
}

void State::DownloadQueued(std::string_view job_id, std::string_view target, int64_t place) {
  std::string t = core::TrimSpace(target);
  std::unique_lock lock(mu_);
  for (jobRow& row : jobs_) {
    // Updates a download already in view and never opens a row, so a late report about another
    // target of the job is ignored. Place 0 is stored as 0, which means waiting at an unknown
    // place; only a negative one ends the waiting.
    if (row.id == job_id && row.download && !t.empty() && row.download->Target == t) {
      row.queue_place = place < 0 ? std::nullopt : std::optional<int64_t>(place);
    }
  }
}

void State::DownloadProgress(std::string_view job_id, std::string_view target, int64_t downloaded, int64_t total,
                             double speed, core::Duration eta) {
  std::string t = core::TrimSpace(target);
  if (t.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  jobRow& row = RowLocked(job_id);
  // Progress on a target not in view counts as its start: it resets the counters and takes a new
  // start number. For the target already in view, the start number and queue place are kept.
  if (!row.download || row.download->Target != t) {
    row.download = DownloadSnapshot{.Target = std::move(t)};
    row.queue_place.reset();
    row.started = ++starts_;
  }
  row.download->Downloaded = downloaded;
  row.download->Total = total;
  row.download->SpeedBps = speed;
  row.download->ETASeconds = EtaSeconds(eta);
}

// Has to run while the row still holds its download, because the byte counts are read from there.
// Without a matching row the end is still recorded, with counts of 0. The reported target wins
// over the row's; if both are empty, last_download_ keeps its former value.
void State::EndedLocked(std::string_view job_id, std::string target, DownloadState state, std::string code) {
  RecentDownload ended;
  ended.Seq = ++ends_;
  ended.State = state;
  ended.Error = std::move(code);
  for (const jobRow& row : jobs_) {
    if (row.id == job_id && row.download) {
      ended.Target = row.download->Target;
      ended.Downloaded = row.download->Downloaded;
      // Progress may report an unknown size as a negative total; -1 is stored here as 0.
      ended.Total = std::max<int64_t>(row.download->Total, 0);
    }
  }
  if (!target.empty()) {
    ended.Target = std::move(target);
  }
  if (!ended.Target.empty()) {
    last_download_ = ended.Target;
  }
  last_download_state_ = state;
  ended.EndedAt = FormatTime(core::Time::UTC(clock_->Now()));
  recent_.push_back(std::move(ended));
  // One entry is added per call, so removing one is enough. After 21 ends the list holds Seq 2 to
  // 21; Seq itself keeps counting.
  if (recent_.size() > kRecentDownloads) {
    recent_.erase(recent_.begin());
  }
}

void State::DownloadFinished(std::string_view job_id, std::string_view target, DownloadState state) {
  std::string t = core::TrimSpace(target);
  std::unique_lock lock(mu_);
  // Recorded before the loop below clears the download, or its byte counts would be lost. The row
  // itself stays, so the job can remain the current one until it is cleared or ended.
  EndedLocked(job_id, std::move(t), state, "");
  for (jobRow& row : jobs_) {
    if (row.id == job_id) {
      row.download.reset();
      row.queue_place.reset();
    }
  }
}

void State::DownloadFailed(std::string_view job_id, std::string_view target, const core::Error& err) {
  std::string t = core::TrimSpace(target);
  std::string code = FailureCode(err);
  std::unique_lock lock(mu_);
  // Unlike DownloadFinished, this leaves the download in its row. Snapshot therefore lists it as
  // active as well as recent until the row is removed or its download is cleared or replaced.
  EndedLocked(job_id, std::move(t), DownloadState::kFailed, std::move(code));
}

void State::AppendLog(std::string_view line) {
  std::string l = core::TrimSpace(line);
  if (l.empty()) {
    return;
  }
  std::unique_lock lock(mu_);
  // While the log fills, logs_start_ stays 0 and lines are simply appended. With room for 3 and a,
  // b, c stored, d overwrites slot 0 and the start moves to 1.
  if (logs_.size() < max_logs_) {
    logs_.push_back(std::move(l));
    return;
  }
  // Full: overwrite the oldest entry and move the start on.
  logs_[logs_start_] = std::move(l);
  logs_start_ = (logs_start_ + 1) % max_logs_;
}

observe::Snapshot State::Snapshot() const {
  std::shared_lock lock(mu_);
  observe::Snapshot s;
  s.Running = running_;
  s.Connected = connected_;
  s.ServerURL = server_url_;
  s.Proxy = proxy_;
  s.ClientName = client_name_;
  s.ClientID = client_id_;
  s.LastPoll = FormatTime(last_poll_);
  s.LastDownload = last_download_;
  s.LastDownloadState = last_download_state_;
  s.LastError = last_error_;
  s.Paired = paired_;
  s.PairingActive = pairing_active_;
  s.PairingStatus = pairing_status_;
  s.PairingCode = pairing_code_;
  s.PairingURL = pairing_url_;
  s.PairingExpiry = FormatTime(pairing_expiry_);
  if (!logs_.empty()) {
    std::vector<std::string> logs;
    logs.reserve(logs_.size());
    for (size_t i = 0; i < logs_.size(); ++i) {
      // Reads the ring from its oldest line: slots d, b, c with start 1 come out as b, c, d.
      // Wrapping by the current size also works before the log is full, as the start is 0 then.
      logs.push_back(logs_[(logs_start_ + i) % logs_.size()]);
    }
    s.Logs = std::move(logs);
  }
  // Longest-running first; ties go by lease order, the order of jobs_.
  std::vector<std::pair<uint64_t, size_t>> order;  // (start, lease index)
  // These pointers lead into jobs_ and hold only while the lock does, so the rows' contents are
  // copied out before returning.
  std::vector<const jobRow*> leased;
  for (const jobRow& row : jobs_) {
    if (row.download) {
      order.emplace_back(row.started, leased.size());
      leased.push_back(&row);
    }
  }
  // Start order can differ from row order: if the first row's download has start 5 and the
  // second's has 2, the pairs (5,0) and (2,1) sort to (2,1), (5,0) and the second row leads.
  std::ranges::sort(order);
  std::vector<const jobRow*> running;
  running.reserve(order.size());
  for (const auto& [started, index] : order) {
    running.push_back(leased[index]);
  }
  for (const jobRow* row : running) {
    s.ActiveDownloads.push_back(JobDownload{row->id, *row->download});
  }
  if (!running.empty()) {
    // Download, queue place and job name are all taken from this one row, so they describe the
    // same job. A row without a lease has no label and is named by its id.
    const jobRow& first = *running.front();
    s.ActiveDownload = *first.download;
    s.QueuePlace = first.queue_place;  // a cleared download waits nowhere
    s.CurrentJob = first.label.empty() ? first.id : first.label;
  } else {
    // Rows without a label were never leased and are passed over. An ended job still in view
    // counts, so a lone job stays named after its end.
    for (const jobRow& row : jobs_) {
      if (!row.label.empty()) {
        s.CurrentJob = row.label;  // no download runs: the first job leased
        break;
      }
    }
  }
  s.RecentDownloads.assign(recent_.rbegin(), recent_.rend());
  return s;
}

}  // namespace loomcrest::observe
