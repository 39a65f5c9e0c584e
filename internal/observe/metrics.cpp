/*
 * Turns download and service events into counters and gauges, rendered on request in the
 * Prometheus text format, and passes events on to several observers at once. One mutex guards the
 * numbers, so a rendering shows them all as of one moment, and events arriving meanwhile wait for
 * it. Running downloads are kept as a map from job to latest speed, from which both their count
 * and their total speed are taken.
 */
#include "internal/observe/metrics.h"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace loomcrest::observe {

namespace {

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view v) {
  // A bare quote would end the label value early and a bare line feed the whole sample, so a\b is
  // written as a\\b.
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Must come before the samples of its name. Name and help are written unescaped, so they have to
// be free of line feeds and backslashes.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

Metrics::Metrics(std::shared_ptr<core::Clock> clock) : clock_(clock ? std::move(clock) : core::RealClock()) {}

void Metrics::DownloadProgress(std::string_view job_id, std::string_view /*target*/, int64_t /*downloaded*/,
                               int64_t /*total*/, double speed, core::Duration /*eta*/) {
  std::lock_guard lock(mu_);
  // Only a job already in the map is updated: progress that arrives after the end must not bring
  // it back as running.
  if (auto it = running_.find(job_id); it != running_.end()) {
    // Negative speeds and NaN both fail the comparison and count as 0, which keeps them out of the
    // sum.
    it->second = speed > 0 ? speed : 0.0;
  }
}

void Metrics::DownloadStarted(std::string_view job_id, std::string_view /*target*/) {
  std::lock_guard lock(mu_);
  // A second start of the same job sets its speed back to 0 and does not count it twice.
  running_[std::string(job_id)] = 0.0;
}

void Metrics::JobLeased(std::string_view /*job_id*/, std::string_view /*job_type*/) {
  std::lock_guard lock(mu_);
  ++leases_;
}

// The time passed in is not used; markAnswered reads the clock itself. A failed poll changes
// nothing here.
void Metrics::Poll(bool ok, const core::Time& /*at*/, const core::Error& /*err*/) {
  if (ok) {
    std::lock_guard lock(mu_);
    markAnswered();
  }
}

void Metrics::LeaseEmpty() {
  std::lock_guard lock(mu_);
  ++empty_leases_;
}

void Metrics::BytesReceived(std::string_view protocol, int64_t bytes) {
  // A counter may not go down, so amounts of zero or less are dropped.
  if (bytes <= 0) {
    return;
  }
  // Any protocol other than exactly "xdcc" is added to the http bytes.
  std::lock_guard lock(mu_);
  (protocol == "xdcc" ? bytes_xdcc_ : bytes_http_) += bytes;
}

void Metrics::DownloadEnded(std::string_view job_id, std::string_view /*target*/) {
  std::lock_guard lock(mu_);
  // An end without a start, or a second end, is ignored.
  if (auto it = running_.find(job_id); it != running_.end()) {
    running_.erase(it);
  }
}

void Metrics::OutcomeReported(std::string_view status) {
  std::lock_guard lock(mu_);
  // Looked up by view first, so a string is built only when a status appears for the first time.
  auto it = outcomes_.find(status);
  if (it == outcomes_.end()) {
    it = outcomes_.emplace(std::string(status), 0).first;
  }
  ++it->second;
}

void Metrics::ServiceCallEnded(ServiceCall call, bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    markAnswered();
  } else {
    // Calls other than a heartbeat count as report failures. A failure leaves the time of the last
    // answer as it was.
    ++(call == ServiceCall::kHeartbeat ? heartbeat_failures_ : report_failures_);
  }
}

// Takes no lock itself: Poll and ServiceCallEnded call it with mu_ held.
void Metrics::markAnswered() { last_answer_ = clock_->Now(); }

std::string Metrics::Render(bool paired, std::string_view version) const {
  std::lock_guard lock(mu_);
  std::string out;
  // Both put and family append to out, so the text follows the order of the statements below.
  auto put = std::back_inserter(out);
  family(out, "loomcrest_downloads_ended_total", "counter", "Jobs ended, by the status reported to the service.");
  // Until an outcome is reported this family has its two header lines and no sample.
  for (const auto& [status, n] : outcomes_) {
    fmt::format_to(put, "loomcrest_downloads_ended_total{{status=\"{}\"}} {}\n", labelValue(status), n);
  }
  family(out, "loomcrest_received_bytes_total", "counter", "Bytes received by downloads, by protocol.");
  fmt::format_to(put, "loomcrest_received_bytes_total{{protocol=\"http\"}} {}\n", bytes_http_);
  fmt::format_to(put, "loomcrest_received_bytes_total{{protocol=\"xdcc\"}} {}\n", bytes_xdcc_);
  family(out, "loomcrest_downloads_running", "gauge", "Downloads running now.");
  fmt::format_to(put, "loomcrest_downloads_running {}\n", running_.size());
  double speed = 0;
  for (const auto& [job, bps] : running_) {
    speed += bps;
  }
  family(out, "loomcrest_download_speed_bytes_per_second", "gauge", "Current speed of the running downloads together.");
  // Rounded only after adding up: 1500.4 and 250.3 give 1750.7, written as 1751.
  fmt::format_to(put, "loomcrest_download_speed_bytes_per_second {:.0f}\n", speed);
  family(out, "loomcrest_leases_total", "counter", "Jobs leased from the service.");
  fmt::format_to(put, "loomcrest_leases_total {}\n", leases_);
  family(out, "loomcrest_leases_empty_total", "counter", "Lease answers without a job.");
  fmt::format_to(put, "loomcrest_leases_empty_total {}\n", empty_leases_);
  family(out, "loomcrest_heartbeat_failures_total", "counter", "Heartbeat attempts that did not reach the service.");
  fmt::format_to(put, "loomcrest_heartbeat_failures_total {}\n", heartbeat_failures_);
  family(out, "loomcrest_report_failures_total", "counter", "Completion report attempts that failed.");
  fmt::format_to(put, "loomcrest_report_failures_total {}\n", report_failures_);
  // Seconds with their fraction: 1500 ms after the epoch becomes 1.5 and is written as 1.500.
  const double last = last_answer_ ? std::chrono::duration<double>(last_answer_->time_since_epoch()).count() : 0.0;
  family(out, "loomcrest_last_service_success_timestamp_seconds", "gauge",
         "Unix time of the last successful request to the service; 0 when none.");
  fmt::format_to(put, "loomcrest_last_service_success_timestamp_seconds {:.3f}\n", last);
  family(out, "loomcrest_paired", "gauge", "1 when the client is paired with the service.");
  fmt::format_to(put, "loomcrest_paired {}\n", paired ? 1 : 0);
  family(out, "loomcrest_build_info", "gauge", "The program's version.");
  // The value stays 1; the information is in the label.
  fmt::format_to(put, "loomcrest_build_info{{version=\"{}\"}} 1\n", labelValue(version));
  return out;
}

// Observers are called one after another, in the order of to_ and on the caller's thread, so a
// slow one delays those behind it. Entries are used without a null check and must not be null. The
// other Fanout methods work the same way.
void Fanout::DownloadFinished(std::string_view job_id, std::string_view target, DownloadState state) {
  for (const auto& o : to_) o->DownloadFinished(job_id, target, state);
}
void Fanout::DownloadProgress(std::string_view job_id, std::string_view target, int64_t downloaded, int64_t total,
                              double speed, core::Duration eta) {
  for (const auto& o : to_) o->DownloadProgress(job_id, target, downloaded, total, speed, eta);
}
// The views are handed on as they came; an observer that keeps the job id has to copy it, as
// Metrics does for its map key.
void Fanout::DownloadStarted(std::string_view job_id, std::string_view target) {
  for (const auto& o : to_) o->DownloadStarted(job_id, target);
}
void Fanout::DownloadQueued(std::string_view job_id, std::string_view target, int64_t place) {
  for (const auto& o : to_) o->DownloadQueued(job_id, target, place);
}
void Fanout::Error(const core::Error& err) {
  for (const auto& o : to_) o->Error(err);
}
void Fanout::JobCleared(std::string_view job_id) {
  for (const auto& o : to_) o->JobCleared(job_id);
}
void Fanout::JobEnded(std::string_view job_id) {
  for (const auto& o : to_) o->JobEnded(job_id);
}
void Fanout::JobLeased(std::string_view job_id, std::string_view job_type) {
  for (const auto& o : to_) o->JobLeased(job_id, job_type);
}
void Fanout::Poll(bool ok, const core::Time& at, const core::Error& err) {
  for (const auto& o : to_) o->Poll(ok, at, err);
}
void Fanout::DownloadFailed(std::string_view job_id, std::string_view target, const core::Error& err) {
  for (const auto& o : to_) o->DownloadFailed(job_id, target, err);
}
void Fanout::LeaseEmpty() {
  for (const auto& o : to_) o->LeaseEmpty();
}
// Amounts pass through unfiltered; dropping those of zero or less is left to the observer.
void Fanout::BytesReceived(std::string_view protocol, int64_t bytes) {
  for (const auto& o : to_) o->BytesReceived(protocol, bytes);
}
void Fanout::DownloadEnded(std::string_view job_id, std::string_view target) {
  for (const auto& o : to_) o->DownloadEnded(job_id, target);
}
void Fanout::OutcomeReported(std::string_view status) {
  for (const auto& o : to_) o->OutcomeReported(status);
}
void Fanout::ServiceCallEnded(ServiceCall call, bool ok) {
  for (const auto& o : to_) o->ServiceCallEnded(call, ok);
}

}  // namespace loomcrest::observe
