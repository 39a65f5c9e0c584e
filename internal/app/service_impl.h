// The shared innards of Service; background threads hold them by shared_ptr.
// Run control is defined in service.cpp, the pairing flow in pairing.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/app/service.h"

namespace loomcrest::app {

class Service::Impl : public std::enable_shared_from_this<Service::Impl> {
 public:
  // Every part is required.
  Impl(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
       std::shared_ptr<observe::State> state, RunnerFactory factory, ServiceOptions options);

  core::Error Start();
  core::Error StopWith(worker::StopMode mode);
  core::Error StartRePair();
  std::string DownloadDir() const;
  core::Error UpdateDownloadDir(std::string_view path);
  observe::Snapshot Snapshot() const;
  // Stops the current run, refuses new ones and joins every thread.
  void Close();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Runs the worker, reports a non-cancellation error and clears the run if
  // it is still the current one.
  void run(const WorkerRun& worker, const core::ContextPtr& ctx, uint64_t id);

  // The pairing flow (pairing.cpp, pairing.h): codes until one is approved,
  // then the worker.
  void pairAndMaybeRun(const core::ContextPtr& ctx, uint64_t id);
  enum class PollOutcome { kEnd, kRenew, kApproved };
  // Polls one code until it is settled; kApproved fills *approved.
  PollOutcome pollCode(const core::ContextPtr& ctx, uint64_t id, api::Client& client,
                       const api::RegisterStartResponse& started, std::optional<api::RegisterPollResponse>* approved,
                       worker::Backoff* backoff);
  // Logs and reports a failed pairing request; true when the policy retries
  // and the wait before the next code ended without cancellation.
  bool retryAfterFailure(const core::ContextPtr& ctx, uint64_t id, const core::Error& err, worker::Backoff* backoff);
  // Stores approved credentials (memory and file) and runs the worker when
  // the flow is still current.
  void finishApproval(const core::ContextPtr& ctx, uint64_t id, const api::RegisterPollResponse& polled);
  void pairingFailed(uint64_t id, const core::Error& err, bool also_error);

  // Both with mu_ held.
  void spawnLocked(std::function<void()> fn);
  void reapLocked(std::vector<Task>* finished);
  // Clears the current run's handles; returns its cancel function. mu_ held.
  std::function<void()> clearRunLocked();

  // Calls fn with mu_ held when id is still the current run.
  bool ifCurrent(uint64_t id, const std::function<void()>& fn);
  // Calls fn with mu_ held when no later run was started after id.
  bool ifLatest(uint64_t id, const std::function<void()>& fn);

  const ConfigMutex mu_;
  const std::shared_ptr<config::Config> cfg_;
  const std::string version_;
  const api::ClientPtr api_;
  const std::shared_ptr<observe::State> state_;
  const RunnerFactory factory_;
  const std::shared_ptr<core::Clock> clock_;
  const api::ClientOptions pairing_client_;
  const PairingPolicy pairing_policy_;

  // Guarded by *mu_.
  core::ContextPtr run_ctx_;
  std::function<void()> cancel_run_;
  worker::StopRequestPtr stop_signal_;
  uint64_t run_id_ = 0;       // the current run; 0 when idle
  uint64_t last_run_id_ = 0;  // the most recently started run
  bool running_ = false;
  bool pairing_ = false;
  bool closed_ = false;
  std::vector<Task> tasks_;
};

}  // namespace loomcrest::app
