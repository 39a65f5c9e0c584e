// The one holder of the current server-driven settings per process.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "internal/api/client.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/runtime/config.h"

namespace loomcrest::runtime {

// Called after each successful refresh with the new settings, on the
// refreshing caller's thread and without the manager's lock held.
using UpdateFunc = std::function<void(const RuntimeSettings&)>;

class ConfigManager {
 public:
  // Stores the client (shared, so credentials set later apply), the callback
  // (may be empty) and initial after WithDefaults.
  ConfigManager(api::ClientPtr api, const RuntimeSettings& initial, UpdateFunc on_update = nullptr);

  // A copy of the current settings.
  [[nodiscard]] RuntimeSettings Current() const;

  // Asks the service for its settings. An API error comes back unchanged and
  // leaves everything as it was; a 404 (no settings) changes nothing and is
  // no error. Otherwise the new record (after WithDefaults, keeping the known
  // name when the service sends none) becomes current and the callback runs.
  core::Error Refresh(const core::ContextPtr& ctx);

 private:
  api::ClientPtr api_;
  mutable std::shared_mutex mu_;
  RuntimeSettings cfg_;
  UpdateFunc on_update_;
};

using ConfigManagerPtr = std::shared_ptr<ConfigManager>;

ConfigManagerPtr NewConfigManager(api::ClientPtr api, const RuntimeSettings& initial, UpdateFunc on_update = nullptr);

}  // namespace loomcrest::runtime
