// Service control: starts the pairing flow or the job worker on a background
// thread, pauses and re-pairs it, and changes the download folder. Destroying
// the Service shuts the current run down.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/client.h"
#include "internal/config/config.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/observe/observer.h"
#include "internal/observe/state.h"
#include "internal/worker/backoff.h"
#include "internal/worker/stop_mode.h"

namespace loomcrest::app {

// One worker run: works until ctx ends and returns ctx's error then (or
// another error, such as a revocation, that ended it earlier).
using WorkerRun = std::function<core::Error(const core::ContextPtr& ctx)>;

// Makes a new worker reporting to the observer; stop tells it how its run was
// stopped. The service calls it with its lock held, so it may read the shared
// Config without locking.
using RunnerFactory = std::function<WorkerRun(std::shared_ptr<observe::Observer> observer,
                                              std::shared_ptr<const worker::StopRequest> stop)>;

// The lock that serialises every change of the shared Config. Bootstrap makes
// it before the Service so the client-name update can take it too.
using ConfigMutex = std::shared_ptr<std::mutex>;

// What the pairing flow does when a request fails. By default it ends and the
// user starts again; where nobody can press a button it tries again.
struct PairingPolicy {
  // Delays before a new code is requested after a failed request; unset: the
  // flow ends.
  std::optional<worker::Backoff> retry;
  // Called on the pairing thread when the flow ends with an error.
  std::function<void(const core::Error&)> on_failed;
};

struct ServiceOptions {
  // Drives the pairing poll waits; RealClock() when null.
  std::shared_ptr<core::Clock> clock;
  // The Config lock shared with other writers; a new one when null.
  ConfigMutex mu;
  // Transport settings of the credential-less pairing client.
  api::ClientOptions pairing_client;
  PairingPolicy pairing;
};

class Service {
 public:
  // Every part is required; all pointers are shared with the caller.
  Service(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
          std::shared_ptr<observe::State> state, RunnerFactory factory, ServiceOptions options = {});
  // Shuts the current run down and joins every thread the service started.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts pairing (no credentials) or the worker; does nothing while either runs.
  core::Error Start();
  // Stops the current run with StopMode::kPause; does not wait for it.
  core::Error Pause();
  // Shuts down, clears the stored credentials and starts a new pairing.
  core::Error StartRePair();

  [[nodiscard]] std::string DownloadDir() const;
  // Stores the cleaned path; an active run is restarted to use it.
  core::Error UpdateDownloadDir(std::string_view path);

  // A copy of the status. Takes no service lock.
  [[nodiscard]] observe::Snapshot Snapshot() const;

 private:
  // The innards (service_impl.h): run control in service.cpp, the pairing
  // flow in pairing.cpp.
  class Impl;
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<config::Config> cfg, std::string version, api::ClientPtr api,
                                    std::shared_ptr<observe::State> state, RunnerFactory factory,
                                    ServiceOptions options = {});

// Pauses service and lets its threads end (a worker's stop report included)
// for at most budget of real time. False when they are still busy then: the
// caller ends the process without waiting for them.
bool PauseAndRelease(std::shared_ptr<Service> service, core::Duration budget);

}  // namespace loomcrest::app
