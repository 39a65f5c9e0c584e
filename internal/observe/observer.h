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

class Observer {
 public:
  virtual ~Observer() = default;
  // A download ended in state (not kRunning).
  virtual void DownloadFinished(std::string_view target, DownloadState state) = 0;
  // total <= 0 when the size is unknown; speed in bytes per second.
  virtual void DownloadProgress(std::string_view target, int64_t downloaded, int64_t total, double speed,
                                core::Duration eta) = 0;
  virtual void DownloadStarted(std::string_view target) = 0;
  // An error worth showing; a nil error is ignored.
  virtual void Error(const core::Error& err) = 0;
  virtual void JobCleared() = 0;
  virtual void JobLeased(std::string_view job_id, std::string_view job_type) = 0;
  // A lease poll was made at `at`; ok tells whether the service answered.
  virtual void Poll(bool ok, const core::Time& at, const core::Error& err) = 0;
};

// Does nothing; the worker's observer when it has none.
class NopObserver final : public Observer {
 public:
  void DownloadFinished(std::string_view /*target*/, DownloadState /*state*/) override {}
  void DownloadProgress(std::string_view /*target*/, int64_t /*downloaded*/, int64_t /*total*/, double /*speed*/,
                        core::Duration /*eta*/) override {}
  void DownloadStarted(std::string_view /*target*/) override {}
  void Error(const core::Error& /*err*/) override {}
  void JobCleared() override {}
  void JobLeased(std::string_view /*job_id*/, std::string_view /*job_type*/) override {}
  void Poll(bool /*ok*/, const core::Time& /*at*/, const core::Error& /*err*/) override {}
};

}  // namespace loomcrest::observe
