// The one status State per process, its Snapshot copies and their JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "internal/core/timefmt.h"
#include "internal/observe/observer.h"

namespace loomcrest::observe {

// A running download, in the state and in snapshots.
// The proxy in use, for the views; the URL's password is redacted.
struct ProxyInfo {
  std::string URL;               // "" when connections go direct
  bool FromEnvironment = false;  // URL comes from the proxy variables, not the setting
  bool Only = false;             // "proxy only" is on
  friend bool operator==(const ProxyInfo&, const ProxyInfo&) = default;
};

struct DownloadSnapshot {
  std::string Target;
  int64_t Downloaded = 0;
  int64_t Total = 0;  // 0 when not available
  double SpeedBps = 0;
  int64_t ETASeconds = 0;  // 0 when there is no estimate

  friend bool operator==(const DownloadSnapshot&, const DownloadSnapshot&) = default;
};

// A running download with its job: one entry of "active_downloads".
struct JobDownload {
  std::string JobID;
  DownloadSnapshot Download;

  friend bool operator==(const JobDownload&, const JobDownload&) = default;
};

// An ended download of this run: one entry of "recent_downloads".
struct RecentDownload {
  uint64_t Seq = 0;  // counts the ends of this run from 1: tells a new entry apart
  std::string Target;
  DownloadState State = DownloadState::kDone;  // never kRunning
  int64_t Downloaded = 0;                      // bytes present at the end
  int64_t Total = 0;                           // 0 when not known
  std::string EndedAt;                         // local RFC 3339 to the second
  std::string Error;                           // a failure's code (FailureCode); "" otherwise

  friend bool operator==(const RecentDownload&, const RecentDownload&) = default;
};

// How many ended downloads the state keeps.
inline constexpr size_t kRecentDownloads = 20;

// The code a failure is shown by: "disk_full" for a full disk or exhausted
// quota, else the error's text (the engines' codes such as "http_404").
std::string FailureCode(const core::Error& err);

// A consistent copy of State that shares no changeable memory with it.
struct Snapshot {
  bool Running = false;
  bool Connected = false;
  std::string ServerURL;
  std::string ClientName;
  std::string ClientID;
  std::string LastPoll;                            // local RFC 3339 to the second; empty when never
  std::string CurrentJob;                          // the job of ActiveDownload; without one the first job leased
  std::string LastDownload;                        // the last download that ended
  std::optional<DownloadState> LastDownloadState;  // absent before the first download; JSON "" then
  std::string LastError;
  bool Paired = false;
  bool PairingActive = false;
  std::string PairingStatus;
  std::string PairingCode;
  std::string PairingURL;
  std::string PairingExpiry;                       // local RFC 3339 to the second; empty when none
  std::optional<std::vector<std::string>> Logs;    // absent (JSON null) when the log is empty
  std::optional<DownloadSnapshot> ActiveDownload;  // the longest-running one; key left out when absent
  // While ActiveDownload waits in its source's queue: its place there, 0 when
  // not told. Shown through the status word, no key of its own.
  std::optional<int64_t> QueuePlace;
  std::vector<JobDownload> ActiveDownloads;     // every running download, in start order
  std::vector<RecentDownload> RecentDownloads;  // the last kRecentDownloads ended ones, newest first
  ProxyInfo Proxy;                              // key "proxy" only when a URL or "proxy only" is set

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// "In Warteschlange (Position %d)" for a place from 1, else "In Warteschlange".
std::string QueuePlaceWord(int64_t place);

// The word of the last ended download's state; "" before the first one ended.
std::string DownloadStatusWord(const Snapshot& s);

// The fixed serialised forms: one key per field, in field order.
core::json::OJson ToJSON(const DownloadSnapshot& d);
core::json::OJson ToJSON(const JobDownload& d);     // "job_id", then the download's keys
core::json::OJson ToJSON(const RecentDownload& d);  // "state" holds the state's word
core::json::OJson ToJSON(const Snapshot& s);
// Compact JSON text of a snapshot (the start of the "/api/status" body).
std::string EncodeSnapshot(const Snapshot& s);

// The zero time gives ""; any other is shown in local time as RFC 3339
// without fraction ("Z" when the local offset is zero).
std::string FormatTime(const core::Time& t);

// Status guarded by a readers-writer lock: the worker, pairing flow and
// service write; views read Snapshot copies from any thread.
class State final : public Observer {
 public:
  // maxLogs <= 0 means 100. paired is true when clientID is not blank. The
  // clock stamps the end of a download.
  State(std::string_view server_url, std::string_view client_id, std::string_view client_name, int64_t max_logs,
        std::shared_ptr<core::Clock> clock = core::RealClock());
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Observer (the worker's view).
  void DownloadFinished(std::string_view job_id, std::string_view target, DownloadState state) override;
  void DownloadProgress(std::string_view job_id, std::string_view target, int64_t downloaded, int64_t total,
                        double speed, core::Duration eta) override;
  void DownloadStarted(std::string_view job_id, std::string_view target) override;
  void DownloadQueued(std::string_view job_id, std::string_view target, int64_t place) override;
  void Error(const core::Error& err) override;
  void JobCleared(std::string_view job_id) override;
  void JobEnded(std::string_view job_id) override;
  void JobLeased(std::string_view job_id, std::string_view job_type) override;
  void Poll(bool ok, const core::Time& at, const core::Error& err) override;
  void DownloadFailed(std::string_view job_id, std::string_view target, const core::Error& err) override;

  // Service and pairing flow.
  void SetClientName(std::string_view name);
  // The proxy the views show; set once at start.
  void SetProxy(ProxyInfo proxy);
  void SetIdentity(std::string_view server_url, std::string_view client_id);
  void SetRunning(bool running);
  void SetConnected(bool connected);
  void SetPaired(bool paired);
  void StartPairing(std::string_view code, std::string_view pairing_url, const core::Time& expiry);
  void PairingPending(std::string_view message);
  void PairingApproved(std::string_view client_id);
  void PairingFailed(const core::Error& err);

  // Appends one trimmed line to the bounded log; blank lines are dropped.
  void AppendLog(std::string_view line);

  [[nodiscard]] observe::Snapshot Snapshot() const;

 private:
  // A leased job, or one whose download was reported without a lease.
  struct jobRow {
    std::string id;
    std::string label;  // "id (type)"; empty without a lease
    std::optional<DownloadSnapshot> download;
    std::optional<int64_t> queue_place;  // see Snapshot::QueuePlace
    uint64_t started = 0;                // orders the downloads by their start
    bool ended = false;                  // shown until the next lease or the end of another job
  };
  jobRow& RowLocked(std::string_view job_id);
  void ClearJobsLocked();
  // Records the end of job_id's download as the last download and the newest recent one.
  void EndedLocked(std::string_view job_id, std::string target, DownloadState state, std::string code);

  mutable std::shared_mutex mu_;
  std::string server_url_;
  ProxyInfo proxy_;
  std::string client_name_;
  std::string client_id_;
  bool running_ = false;
  bool connected_ = false;
  core::Time last_poll_;
  std::vector<jobRow> jobs_;  // in lease order: the first is the longest-running
  uint64_t starts_ = 0;
  std::string last_download_;
  std::optional<DownloadState> last_download_state_;
  std::vector<RecentDownload> recent_;  // oldest first
  uint64_t ends_ = 0;
  std::string last_error_;
  std::vector<std::string> logs_;  // ring of up to max_logs_ lines; logs_start_ is the oldest
  size_t logs_start_ = 0;
  size_t max_logs_ = 100;
  bool paired_ = false;
  bool pairing_active_ = false;
  std::string pairing_status_;
  std::string pairing_code_;
  std::string pairing_url_;
  core::Time pairing_expiry_;
  std::shared_ptr<core::Clock> clock_;
};

// NewState, shared by pointer (Bootstrap uses max_logs 200).
std::shared_ptr<State> NewState(std::string_view server_url, std::string_view client_id, std::string_view client_name,
                                int64_t max_logs, std::shared_ptr<core::Clock> clock = core::RealClock());

}  // namespace loomcrest::observe
