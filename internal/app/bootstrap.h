// Bootstrap: turns the loaded Config into a ready, not yet started Service.
#pragma once

#include <memory>
#include <string_view>

#include "internal/app/service.h"
#include "internal/config/config.h"
#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/observe/metrics.h"
#include "internal/observe/state.h"

namespace loomcrest::app {

// The start-up settings request gets this long, so that the window or page
// never waits on a slow or silent service; the worker asks again soon after.
inline constexpr core::Duration kStartRefreshTimeout = std::chrono::seconds(1);

struct BootstrapOptions {
  // Time source of the service, the start-up request's deadline and the
  // revocation mark; RealClock() when null.
  std::shared_ptr<core::Clock> clock;
  // Ends the start-up settings request at once (the program was asked to
  // stop); Background() when null.
  core::ContextPtr ctx;
  // Handed to the Service.
  PairingPolicy pairing;
};

struct Bootstrapped {
  std::shared_ptr<Service> service;
  std::shared_ptr<observe::State> state;
  // The service's API client (the status page's connection test uses it).
  api::ClientPtr api;
  // The worker's counters for monitoring (the status page's /metrics).
  std::shared_ptr<observe::Metrics> metrics;
};

// Validates cfg, builds the API and download clients, the State (200 log
// lines), the runtime settings and the worker factory, sends every log line to
// standard error and the State, and returns the Service. cfg stays shared with
// the Service for the life of the process.
core::Result<Bootstrapped> Bootstrap(const std::shared_ptr<config::Config>& cfg, std::string_view version,
                                     const BootstrapOptions& options = {});

}  // namespace loomcrest::app
