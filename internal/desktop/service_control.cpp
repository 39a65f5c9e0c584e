/*
 * Puts the application service behind the ServiceControl interface by plain forwarding, so the
 * desktop code depends on the interface alone.
 */
#include "internal/desktop/service_control.h"

#include "internal/app/service.h"
#include "internal/desktop/run.h"

namespace loomcrest::desktop {
namespace {

class AppServiceControl final : public ServiceControl {
 public:
  explicit AppServiceControl(std::shared_ptr<app::Service> s) : s_(std::move(s)) {}
  core::Error Start() override { return s_->Start(); }
  // The desktop's Stop is a pause of the service, not its end.
  core::Error Stop() override { return s_->Pause(); }
  core::Error StartRePair() override { return s_->StartRePair(); }
  std::string DownloadDir() override { return s_->DownloadDir(); }
  core::Error UpdateDownloadDir(std::string_view path) override { return s_->UpdateDownloadDir(path); }
  observe::Snapshot Snapshot() override { return s_->Snapshot(); }

 private:
  std::shared_ptr<app::Service> s_;
};

}  // namespace

ServiceControlPtr ControlFor(std::shared_ptr<app::Service> service) {
  // A null service gives a null control rather than an adapter around nothing, so callers can test
  // the pointer itself, as the shell and the view do.
  if (!service) return nullptr;
  return std::make_shared<AppServiceControl>(std::move(service));
}

core::Error Run(const core::ContextPtr& ctx, std::shared_ptr<app::Service> service) {
  return Run(ctx, ControlFor(std::move(service)));
}

}  // namespace loomcrest::desktop
