/*
 * Gives the views their operations on the service: control, folder and status calls go straight to
 * Service, with Stop mapped to Pause, while the connection test bypasses it and asks the API
 * client directly.
 */
#include "internal/app/control.h"

#include "internal/api/client.h"
#include "internal/app/service.h"
#include "internal/texts/words.h"

namespace loomcrest::app {
namespace {

class serviceControl final : public ServiceControl {
 public:
  serviceControl(std::shared_ptr<Service> s, api::ClientPtr api) : s_(std::move(s)), api_(std::move(api)) {}
  core::Error Start() override { return s_->Start(); }
  core::Error Stop() override { return s_->Pause(); }
  core::Error StartRePair() override { return s_->StartRePair(); }
  std::string DownloadDir() override { return s_->DownloadDir(); }
  core::Error UpdateDownloadDir(std::string_view path) override { return s_->UpdateDownloadDir(path); }
  observe::Snapshot Snapshot() override { return s_->Snapshot(); }

  TestResult TestConnection(const core::ContextPtr& ctx) override {
    // Without an API client or an auth header no request is sent, so neither flag can be set.
    if (!api_ || !api_->authHeader()) {
      return {false, false, core::NewError(std::string(texts::kNotPairedError))};
    }
    api::RuntimeConfigResult r = api_->GetRuntimeConfig(ctx);
    if (!r.Err) {
      return {true, true, {}};  // 404 counts: the service knows no settings for this client
    }
    // A revocation is itself an answer from the service, so it counts as reachable though not
    // authorized.
    return {api::IsRevoked(r.Err), false, r.Err};
  }

 private:
  std::shared_ptr<Service> s_;
  api::ClientPtr api_;
};

}  // namespace

ServiceControlPtr ControlFor(std::shared_ptr<Service> service, std::shared_ptr<api::Client> api) {
  // Only the service is required; a null api still gives an adapter, whose TestConnection then
  // reports not paired.
  if (!service) {
    return nullptr;
  }
  return std::make_shared<serviceControl>(std::move(service), std::move(api));
}

}  // namespace loomcrest::app
