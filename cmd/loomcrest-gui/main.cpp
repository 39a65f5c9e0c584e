// loomcrest-gui: the desktop download worker. One copy per user; the window
// and tray run until the user quits.
#include <cstdio>
#include <memory>

#include <QGuiApplication>

#include "internal/app/bootstrap.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/core/version.h"
#include "internal/core/version_flag.h"
#include "internal/desktop/run.h"
#include "internal/instance/instance.h"

namespace {

// Application metadata, registered before the application object exists.
struct Metadata {
  const char* id = loomcrest::core::kAppID;
  const char* name = "loomcrest";
  const char* version = "0.0.1";  // the metadata version, not the program version
  int build = 1;
  bool release = true;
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

  auto boot = app::Bootstrap(cfg, core::kVersion);
  if (!boot) core::FatalLine(boot.error().Message());

  if (core::Error err = desktop::Run(core::Background(), boot->service)) core::FatalLine(err.Message());
  (void)instance::Release(&*lock);
  return 0;
}
