// The service operations the desktop window uses, behind an interface so the
// views can be driven by a fake in tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/observe/state.h"

namespace loomcrest::app {
class Service;
}

namespace loomcrest::desktop {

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
};

using ServiceControlPtr = std::shared_ptr<ServiceControl>;

// Adapter over the real service; null for a null service.
ServiceControlPtr ControlFor(std::shared_ptr<app::Service> service);

}  // namespace loomcrest::desktop
