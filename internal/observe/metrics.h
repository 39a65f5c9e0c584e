// Counters and gauges of the worker for monitoring, fed through the Observer
// interface and rendered in the Prometheus text format (version 0.0.4).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/observe/observer.h"

namespace loomcrest::observe {

// The Content-Type of Render's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Thread-safe: several downloads may report at once while a scrape renders.
// File names and job ids never leave it: they only key the running downloads.
class Metrics final : public Observer {
 public:
  // clock stamps the last successful request to the service.
  explicit Metrics(std::shared_ptr<core::Clock> clock);

  void DownloadProgress(std::string_view job_id, std::string_view target, int64_t downloaded, int64_t total,
                        double speed, core::Duration eta) override;
  void DownloadStarted(std::string_view job_id, std::string_view target) override;
  void JobLeased(std::string_view job_id, std::string_view job_type) override;
  void Poll(bool ok, const core::Time& at, const core::Error& err) override;
  void LeaseEmpty() override;
  void BytesReceived(std::string_view protocol, int64_t bytes) override;
  void DownloadEnded(std::string_view job_id, std::string_view target) override;
  void OutcomeReported(std::string_view status) override;
  void ServiceCallEnded(ServiceCall call, bool ok) override;

  // The exposition; paired comes from the status, version is the program's.
  [[nodiscard]] std::string Render(bool paired, std::string_view version) const;

 private:
  void markAnswered();  // with mu_ held

  std::shared_ptr<core::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> outcomes_;  // by wire status
  int64_t bytes_http_ = 0;
  int64_t bytes_xdcc_ = 0;
  std::map<std::string, double, std::less<>> running_;  // speed by the job of each running download
  int64_t leases_ = 0;
  int64_t empty_leases_ = 0;
  int64_t heartbeat_failures_ = 0;
  int64_t report_failures_ = 0;
  std::optional<core::TimePoint> last_answer_;
};

// Passes every report on to each of its observers in order.
class Fanout final : public Observer {
 public:
  explicit Fanout(std::vector<std::shared_ptr<Observer>> to) : to_(std::move(to)) {}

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
  void LeaseEmpty() override;
  void BytesReceived(std::string_view protocol, int64_t bytes) override;
  void DownloadEnded(std::string_view job_id, std::string_view target) override;
  void OutcomeReported(std::string_view status) override;
  void ServiceCallEnded(ServiceCall call, bool ok) override;

 private:
  std::vector<std::shared_ptr<Observer>> to_;
};

}  // namespace loomcrest::observe
