// The Observer through which the worker reports what it does.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/core/timefmt.h"

namespace loomcrest::observe {

// How the last download stands. Views choose its word; the status JSON
// carries the word of DownloadStateWord.
enum class DownloadState { kRunning, kDone, kPaused, kCancelled, kFailed };

// "läuft", "fertig", "pausiert", "abgebrochen", "fehlgeschlagen".
std::string_view DownloadStateWord(DownloadState state);

// Requests to the service whose failures are counted for monitoring.
enum class ServiceCall { kHeartbeat, kReport };

// Calls about one job name it by its job id: several jobs may run at once.
// Every call does nothing unless overridden: an observer takes the ones it needs.
class Observer {
 public:
  virtual ~Observer() = default;
  // A download ended in state (not kRunning, not kFailed: see DownloadFailed).
  virtual void DownloadFinished(std::string_view /*job_id*/, std::string_view /*target*/, DownloadState /*state*/) {}
  // total <= 0 when the size is unknown; speed in bytes per second.
  virtual void DownloadProgress(std::string_view /*job_id*/, std::string_view /*target*/, int64_t /*downloaded*/,
                                int64_t /*total*/, double /*speed*/, core::Duration /*eta*/) {}
  virtual void DownloadStarted(std::string_view /*job_id*/, std::string_view /*target*/) {}
  // The running download waits in its source's queue: at place (1 = next),
  // at a place not told (0), or no longer (< 0).
  virtual void DownloadQueued(std::string_view /*job_id*/, std::string_view /*target*/, int64_t /*place*/) {}
  // An error worth showing; a nil error is ignored.
  virtual void Error(const core::Error& /*err*/) {}
  // The job is done with (after its download finished); an empty job_id:
  // the service has no work, every job is done with.
  virtual void JobCleared(std::string_view /*job_id*/) {}
  // The worker has finished with the job, however it ended.
  virtual void JobEnded(std::string_view /*job_id*/) {}
  virtual void JobLeased(std::string_view /*job_id*/, std::string_view /*job_type*/) {}
  // A lease poll was made at `at`; ok tells whether the service answered.
  virtual void Poll(bool /*ok*/, const core::Time& /*at*/, const core::Error& /*err*/) {}
  // A download failed with err. Its record stays in view until the job is
  // cleared, so there is no DownloadFinished for it.
  virtual void DownloadFailed(std::string_view /*job_id*/, std::string_view /*target*/, const core::Error& /*err*/) {}

  // For monitoring; observers that do not count ignore these.
  // The service answered a lease without a job.
  virtual void LeaseEmpty() {}
  // Bytes that arrived over the network for a running download; protocol is "http" or "xdcc".
  virtual void BytesReceived(std::string_view /*protocol*/, int64_t /*bytes*/) {}
  // The supervision of a download that DownloadStarted announced ended, however it ended.
  virtual void DownloadEnded(std::string_view /*job_id*/, std::string_view /*target*/) {}
  // A job's outcome is being reported to the service with this wire status.
  virtual void OutcomeReported(std::string_view /*status*/) {}
  // One heartbeat or completion report attempt reached the service (ok) or failed.
  virtual void ServiceCallEnded(ServiceCall /*call*/, bool /*ok*/) {}
};

// Does nothing; the worker's observer when it has none.
class NopObserver final : public Observer {};

}  // namespace loomcrest::observe
