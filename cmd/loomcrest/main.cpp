// loomcrest: the download worker without a desktop. By default it serves the
// local status page; with -headless it pairs and works on the terminal only.
// One worker per user: it takes the desktop program's single-instance lock.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "cmd/loomcrest/pairing_output.h"
#include "internal/app/bootstrap.h"
#include "internal/app/control.h"
#include "internal/config/config.h"
#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/ready.h"
#include "internal/core/stop_signals.h"
#include "internal/core/version.h"
#include "internal/core/version_flag.h"
#include "internal/instance/instance.h"
#include "internal/webui/server.h"
#include "internal/worker/backoff.h"

extern char** environ;

namespace {

using namespace loomcrest;

constexpr core::Duration kTick = std::chrono::milliseconds(250);
// How long the paused worker may take to finish; SIGTERM must end us within a second.
constexpr core::Duration kStopBudget = std::chrono::milliseconds(700);
constexpr core::Duration kPairingRetryFirst = std::chrono::seconds(5);
constexpr core::Duration kPairingRetryMax = std::chrono::minutes(5);

// Opens url in the user's browser without waiting for it: a shell puts the
// opener in the background and exits; the URL is an argument, never code.
void OpenInBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* script = "open \"$1\" >/dev/null 2>&1 &";
#else
  const char* script = "xdg-open \"$1\" >/dev/null 2>&1 &";
#endif
  const char* argv[] = {"/bin/sh", "-c", script, "sh", url.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    core::Logf("open browser failed for {}", url);
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

std::unique_ptr<webui::Server> StartPage(const config::Config& cfg, const app::Bootstrapped& boot) {
  webui::ServerOptions o;
  o.listen_addr = cfg.WebUIListenAddr;
  o.password = cfg.WebUIPassword;
  o.metrics = boot.metrics;
  auto page = webui::Server::Start(app::ControlFor(boot.service, boot.api), o);
  if (!page) {
    core::FatalLine(page.error().Message());
  }
  core::Logf("status page on {}", (*page)->URL());
  if (cfg.OpenBrowser && !cfg.NoBrowser) {
    OpenInBrowser((*page)->URL());
  }
  return std::move(*page);
}

// Failed pairing requests where nobody can press a button: -headless tries
// again with growing waits; -print-code-only ends (a calling script learns of
// the failure from the exit status); the page leaves it to the user.
app::PairingPolicy PairingPolicyFor(const config::Config& cfg, const std::function<void()>& fail) {
  app::PairingPolicy policy;
  if (!cfg.Headless) {
    return policy;
  }
  if (cfg.PrintCodeOnly) {
    policy.on_failed = [fail](const core::Error& /*err*/) { fail(); };
    return policy;
  }
  worker::Backoff retry;
  retry.Initial = kPairingRetryFirst;
  retry.Max = kPairingRetryMax;
  retry.Rand = [] { return 0.5; };  // no jitter: the announced wait is the wait
  policy.retry = retry;
  return policy;
}

}  // namespace

int main(int argc, char** argv) {
  if (core::VersionRequested(argc, argv)) {
    core::PrintVersion(stdout, "loomcrest");
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a browser closing its connection must not end us
  // From the first moment on, SIGINT and SIGTERM end even a start that waits on the service.
  auto [stop, request_stop] = core::WithCancel(core::Background());
  std::atomic<int> exit_status{0};
  core::StopSignals stop_signals([request_stop = request_stop](int sig) {
    core::Logf("signal {} received: pausing and exiting", sig);
    request_stop();
  });

  auto lock = instance::Acquire("loomcrest-gui");
  if (!lock) {
    if (core::Is(lock.error(), instance::ErrAlreadyRunning)) {
      core::FatalLine("loomcrest läuft bereits: dieser Benutzer hat schon einen Worker (loomcrest oder loomcrest-gui)");
    }
    core::FatalLine(lock.error().Message());
  }

  auto cfg = std::make_shared<config::Config>(config::Load(argc, argv));
  const bool paired = !core::IsBlank(cfg->ClientID) && !core::IsBlank(cfg->ClientToken) && !cfg->RePair;
  app::BootstrapOptions options;
  options.ctx = stop;
  options.pairing = PairingPolicyFor(*cfg, [&exit_status, stop = stop, request_stop = request_stop] {
    if (stop->Done()) {
      return;  // a request cut by the stop is no pairing failure
    }
    exit_status = 1;
    request_stop();
  });
  auto boot = app::Bootstrap(cfg, core::kVersion, options);
  if (!boot) {
    core::FatalLine(boot.error().Message());
  }

  std::unique_ptr<webui::Server> page;
  if (!stop->Done()) {
    if (cfg->EnableWebUI && !cfg->Headless) {
      page = StartPage(*cfg, *boot);
    } else if (!cfg->Headless && !paired) {
      core::LogLine(
          "not paired and no way to show a pairing code: start with -headless (code on the terminal) or with the "
          "status page (-webui)");
    }
    (void)boot->service->Start();
    core::NotifyReady();
  }

  std::optional<headless::PairingOutput> output;
  if (cfg->Headless) {
    output.emplace(stdout, cfg->PrintCodeOnly);
  }
  auto clock = core::RealClock();
  while (!stop->Done()) {
    if (output) {
      output->Update(boot->service->Snapshot());
    }
    // Only the terminal output needs the ticks; otherwise wait for the stop signal.
    (void)clock->Sleep(stop, output ? kTick : std::chrono::hours(1));
  }

  page.reset();
  if (!app::PauseAndRelease(std::move(boot->service), kStopBudget)) {
    std::fflush(nullptr);
    std::_Exit(exit_status);
  }
  (void)instance::Release(&*lock);
  return exit_status;
}
