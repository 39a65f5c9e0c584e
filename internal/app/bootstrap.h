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

struct BootstrapOptions {
  // Time source of the service and of the revocation mark; RealClock() when null.
  std::shared_ptr<core::Clock> clock;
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
