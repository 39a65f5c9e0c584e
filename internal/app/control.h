// The service operations the window and the status page use, behind one
// interface so both views can be driven by a fake in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/observe/state.h"

namespace loomcrest::api {
class Client;
}

namespace loomcrest::app {

class Service;

// Outcome of a settings request to the planning service.
struct TestResult {
  bool reachable = false;   // the service answered
  bool authorized = false;  // and accepted this client's credentials
  core::Error err;          // set unless authorized
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual core::Error Start() = 0;
  // Pauses the current run.
  virtual core::Error Stop() = 0;
  virtual core::Error StartRePair() = 0;
  virtual std::string DownloadDir() = 0;
  virtual core::Error UpdateDownloadDir(std::string_view path) = 0;
  virtual observe::Snapshot Snapshot() = 0;
  // Asks the service for this client's settings; ends early when ctx ends.
  virtual TestResult TestConnection(const core::ContextPtr& ctx) = 0;
};

using ServiceControlPtr = std::shared_ptr<ServiceControl>;

// Adapter over the real service and its API client; null for a null service.
ServiceControlPtr ControlFor(std::shared_ptr<Service> service, std::shared_ptr<api::Client> api);

}  // namespace loomcrest::app
