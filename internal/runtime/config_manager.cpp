#include "internal/runtime/config_manager.h"

#include <mutex>

namespace loomcrest::runtime {

ConfigManager::ConfigManager(api::ClientPtr api, const RuntimeSettings& initial, UpdateFunc on_update)
    : api_(std::move(api)), cfg_(WithDefaults(initial)), on_update_(std::move(on_update)) {}

RuntimeSettings ConfigManager::Current() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

core::Error ConfigManager::Refresh(const core::ContextPtr& ctx) {
  api::RuntimeConfigResult r = api_->GetRuntimeConfig(ctx);
  if (r.Err) {
    return r.Err;
  }
  if (!r.Found || !r.Config) {
    return {};
  }
  RuntimeSettings next = WithDefaults(*r.Config);
  {
    std::unique_lock lock(mu_);
    if (next.ClientName.empty()) {
      next.ClientName = cfg_.ClientName;
    }
    cfg_ = next;
  }
  if (on_update_) {
    on_update_(next);
  }
  return {};
}

ConfigManagerPtr NewConfigManager(api::ClientPtr api, const RuntimeSettings& initial, UpdateFunc on_update) {
  return std::make_shared<ConfigManager>(std::move(api), initial, std::move(on_update));
}

}  // namespace loomcrest::runtime
