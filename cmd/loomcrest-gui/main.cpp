// loomcrest-gui: the desktop download worker. One copy per user; the window
// and tray run until the user quits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QGuiApplication>

#include "internal/app/bootstrap.h"
#include "internal/app/control.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/core/stop_signals.h"
#include "internal/core/version.h"
#include "internal/core/version_flag.h"
#include "internal/desktop/run.h"
#include "internal/instance/instance.h"

namespace {

// How long the paused worker may take to send its stop report at the end.
constexpr loomcrest::core::Duration kStopBudget = std::chrono::milliseconds(700);

// Application metadata, registered before the application object exists.
struct Metadata {
  const char* id = loomcrest::core::kAppID;
  const char* name = "loomcrest";
  const char* version = "0.0.1";  // the metadata version, not the program version
};

void RegisterMetadata(const Metadata& m) {
  QCoreApplication::setApplicationName(QString::fromLatin1(m.name));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(m.version));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(m.id));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace loomcrest;
  // "--version" needs neither the lock nor the configuration.
  if (core::VersionRequested(argc, argv)) {
    core::PrintVersion(stdout, "loomcrest-gui");
    return 0;
  }
  // SIGTERM (the desktop ending the session) and SIGINT end the program like
  // "Beenden", from the first moment on: a start waiting on the service ends
  // too, and a running download gets its stop report.
  auto [stop, request_stop] = core::WithCancel(core::Background());
  core::StopSignals stop_signals([request_stop = request_stop](int sig) {
    core::Logf("signal {} received: pausing and exiting", sig);
    request_stop();
  });
  RegisterMetadata(Metadata{});

  auto lock = instance::Acquire("loomcrest-gui");
  if (!lock) {
    if (core::Is(lock.error(), instance::ErrAlreadyRunning)) core::FatalLine("loomcrest-gui läuft bereits");
    core::FatalLine(lock.error().Message());
  }

  auto cfg = std::make_shared<config::Config>(config::Load(argc, argv));
  // The desktop program never serves the status page or opens a browser.
  cfg->EnableWebUI = false;
  cfg->OpenBrowser = false;
  cfg->NoBrowser = true;
  cfg->Headless = false;

  app::BootstrapOptions options;
  options.ctx = stop;
  auto boot = app::Bootstrap(cfg, core::kVersion, options);
  if (!boot) core::FatalLine(boot.error().Message());

  if (!stop->Done()) {
    if (core::Error err = desktop::Run(stop, app::ControlFor(boot->service, boot->api))) core::FatalLine(err.Message());
  }
  if (!app::PauseAndRelease(std::move(boot->service), kStopBudget)) {
    std::fflush(nullptr);
    std::_Exit(0);  // a worker still reporting is abandoned; the lock goes with the process
  }
  (void)instance::Release(&*lock);
  return 0;
}
