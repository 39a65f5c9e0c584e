#include "internal/app/bootstrap.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "internal/api/client.h"
#include "internal/config/clients.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/download/download.h"
#include "internal/observe/logwriter.h"
#include "internal/runtime/config.h"
#include "internal/runtime/config_manager.h"
#include "internal/worker/runner.h"

namespace loomcrest::app {

namespace {

constexpr int64_t kStateLogLines = 200;
constexpr std::chrono::seconds kAPITimeout(60);

// Runs after every successful settings refresh: shows the service's name and
// stores it when it differs from the local one.
runtime::UpdateFunc clientNameUpdater(std::shared_ptr<config::Config> cfg, std::shared_ptr<observe::State> state,
                                      ConfigMutex mu) {
  return [cfg = std::move(cfg), state = std::move(state), mu = std::move(mu)](const runtime::Config& rc) {
    if (rc.ClientName.empty()) {
      return;
    }
    state->SetClientName(rc.ClientName);
    core::Error err;
    {
      std::lock_guard lock(*mu);
      if (rc.ClientName == cfg->ClientName) {
        return;
      }
      cfg->ClientName = rc.ClientName;
      err = config::Persist(*cfg);
    }
    if (err) {
      core::Logf("persist client name failed: {}", err);
    }
  };
}

}  // namespace

core::Result<Bootstrapped> Bootstrap(const std::shared_ptr<config::Config>& cfg, std::string_view version,
                                     const BootstrapOptions& options) {
  if (!cfg) {
    return core::Fail("config missing");
  }
  if (cfg->ServerBaseURL.empty()) {
    return core::Fail("SERVER_BASE_URL missing");
  }
  if (cfg->DownloadDir.empty()) {
    return core::Fail("DOWNLOAD_DIR missing");
  }
  if (cfg->RevokedAt && !cfg->RePair) {
    return core::Fail(core::Errorf("client is marked revoked since {}; please re-pair manually (--re-pair)",
                                   core::FormatRFC3339(*cfg->RevokedAt)));
  }
  if (cfg->RePair) {
    (void)config::ClearCredentials(cfg.get());  // a failed write still leaves them cleared in memory
  }

  const std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::RealClock();
  const auto mu = std::make_shared<std::mutex>();

  api::ClientOptions api_options;
  api_options.Timeout = kAPITimeout;
  const api::ClientPtr api = api::Client::New(cfg->ServerBaseURL, cfg->ClientID, cfg->ClientToken, api_options);

  download::HTTPClientOptions dl_options;
  dl_options.Clock = clock;
  const auto dl_http = std::make_shared<download::HTTPClient>(dl_options);

  const std::string irc_nick = config::LoadClientsConfig().IRCNick;

  const auto state = observe::NewState(cfg->ServerBaseURL, cfg->ClientID, cfg->ClientName, kStateLogLines);
  core::SetLogSinks({core::StderrSink(), std::make_shared<observe::LogWriter>(state)});
  if (auto host = api::PlainHTTPRemoteHost(cfg->ServerBaseURL)) {
    core::Logf("warning: the service at {} is reached over plain http; the client token travels unencrypted",
               core::Quote(*host));
  }

  runtime::Config initial;
  initial.PollIntervalSec = runtime::kDefaultPollIntervalSec;
  initial.MaxParallelDownloads = cfg->MaxConcurrentDownloads;
  initial.BandwidthLimitKiBPerSec = runtime::kDefaultBandwidthLimitKiBPerSec;
  initial.HeartbeatIntervalSec = std::chrono::duration_cast<std::chrono::seconds>(cfg->HeartbeatInterval).count();
  initial.HeartbeatExtendSec = cfg->HeartbeatExtendSeconds;
  initial.DedupeClaimTTLSec = cfg->DedupeClaimTTLSeconds;
  const auto manager =
      runtime::NewConfigManager(api, runtime::WithDefaults(initial), clientNameUpdater(cfg, state, mu));

  if (!cfg->ClientID.empty() && !cfg->ClientToken.empty()) {
    if (core::Error err = manager->Refresh(core::Background())) {
      if (api::IsRevoked(err)) {
        (void)config::MarkRevoked(cfg.get(), clock->Now());  // the mark stays in memory if the write fails
        return core::Fail(worker::ErrClientRevoked);
      }
      core::Logf("runtime config refresh failed, using local defaults: {}", err);
    }
  }

  // Identity and folder are read per call, so a worker made after pairing or
  // a folder change uses the new values. The service calls this with its lock held.
  RunnerFactory factory = [api, dl_http, cfg, irc_nick, manager, clock](std::shared_ptr<observe::Observer> observer) {
    worker::RunnerOptions ro;
    ro.API = api;
    ro.DLHTTP = dl_http;
    ro.ClientID = cfg->ClientID;
    ro.DownloadDir = cfg->DownloadDir;
    ro.IRCNick = irc_nick;
    ro.HeartbeatInterval = cfg->HeartbeatInterval;
    ro.HeartbeatExtend = cfg->HeartbeatExtendSeconds;
    ro.DedupeTTLSeconds = cfg->DedupeClaimTTLSeconds;
    ro.RuntimeConfig = manager;
    ro.Observer = std::move(observer);
    ro.Clock = clock;
    auto runner = std::make_shared<worker::Runner>(std::move(ro));
    return WorkerRun([runner](const core::ContextPtr& ctx) { return runner->Run(ctx); });
  };

  ServiceOptions service_options;
  service_options.clock = clock;
  service_options.mu = mu;
  auto service = NewService(cfg, std::string(version), api, state, std::move(factory), std::move(service_options));
  return Bootstrapped{std::move(service), state, api};
}

}  // namespace loomcrest::app
