#include "internal/app/bootstrap.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "internal/api/client.h"
#include "internal/config/clients.h"
#include "internal/core/curl_proxy.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/download/http/download.h"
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
  return [cfg = std::move(cfg), state = std::move(state), mu = std::move(mu)](const api::RuntimeSettings& rc) {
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

// The proxy of every connection; a setting that is not a proxy URL is refused.
core::Result<core::ProxyPolicyPtr> proxyPolicy(const config::Config& cfg) {
  auto policy = std::make_shared<core::ProxyPolicy>();
  policy->Only = cfg.ProxyOnly;
  if (!cfg.Proxy.empty()) {
    auto url = core::ParseProxyURL(cfg.Proxy);
    if (!url) {
      return core::Fail(url.error());
    }
    policy->Setting = std::move(*url);
  }
  // "Proxy only" with no proxy for the service could not even lease a job.
  if (policy->Only && !core::CurlViaProxy(*policy, cfg.ServerBaseURL)) {
    return core::Fail(
        "proxy only is set, but no proxy applies to the service (set -proxy, or HTTPS_PROXY or "
        "ALL_PROXY, and keep the service out of NO_PROXY)");
  }
  return policy;
}

// What the views show: the setting, else the variables' proxy for HTTPS
// (the service's), passwords redacted.
observe::ProxyInfo proxyInfo(const core::ProxyPolicy& p) {
  observe::ProxyInfo info;
  info.Only = p.Only;
  info.URL = core::ProxyDisplay(p);
  if (!p.Setting) {
    info.URL = core::RedactProxyURL(core::EnvProxyFor("https", "", p.Env));
    info.FromEnvironment = !info.URL.empty();
  }
  return info;
}

// Refuses configurations that cannot work.
core::Error checkConfig(const config::Config& cfg) {
  if (cfg.ServerBaseURL.empty()) {
    return core::NewError("SERVER_BASE_URL missing");
  }
  if (cfg.DownloadDir.empty()) {
    return core::NewError("DOWNLOAD_DIR missing");
  }
  if (cfg.RevokedAt && !cfg.RePair) {
    return core::Errorf("client is marked revoked since {}; please re-pair manually (--re-pair)",
                        core::FormatRFC3339(*cfg.RevokedAt));
  }
  return {};
}

// Asks the service once for its settings when there are credentials, for at
// most kStartRefreshTimeout. A revocation marks the configuration and ends the
// start; other failures are logged and the local settings stay.
core::Error refreshAtStart(runtime::ConfigManager& manager, config::Config* cfg,
                           const std::shared_ptr<core::Clock>& clock, const core::ContextPtr& parent) {
  if (cfg->ClientID.empty() || cfg->ClientToken.empty()) {
    return {};
  }
  auto [ctx, cancel] = core::WithTimeout(parent, clock, kStartRefreshTimeout);
  core::Error err = manager.Refresh(ctx);
  cancel();
  if (!err) {
    return {};
  }
  if (api::IsRevoked(err)) {
    (void)config::MarkRevoked(cfg, clock->Now());  // the mark stays in memory if the write fails
    return worker::ErrClientRevoked;
  }
  if (parent->Done()) {
    return {};  // the program is stopping; the failure says nothing about the service
  }
  core::Logf("runtime config refresh failed, using local defaults: {}", err);
  return {};
}

struct FactoryParts {
  api::ClientPtr api;
  std::shared_ptr<worker::DownloadEngine> engine;
  std::shared_ptr<config::Config> cfg;
  runtime::ConfigManagerPtr manager;
  std::shared_ptr<core::Clock> clock;
  std::shared_ptr<observe::Metrics> metrics;
};

// Identity and folder are read per call, so a worker made after pairing or
// a folder change uses the new values. The service calls this with its lock held.
RunnerFactory runnerFactory(FactoryParts p) {
  return
      [p = std::move(p)](std::shared_ptr<observe::Observer> observer, std::shared_ptr<const worker::StopRequest> stop) {
        worker::RunnerOptions ro;
        ro.API = p.api;
        ro.ClientID = p.cfg->ClientID;
        ro.DownloadDir = p.cfg->DownloadDir;
        ro.Engine = p.engine;
        ro.RuntimeConfig = p.manager;
        ro.Observer = std::make_shared<observe::Fanout>(
            std::vector<std::shared_ptr<observe::Observer>>{std::move(observer), p.metrics});
        ro.Clock = p.clock;
        ro.Stop = std::move(stop);
        auto runner = std::make_shared<worker::Runner>(std::move(ro));
        return WorkerRun([runner](const core::ContextPtr& ctx) { return runner->Run(ctx); });
      };
}

}  // namespace

core::Result<Bootstrapped> Bootstrap(const std::shared_ptr<config::Config>& cfg, std::string_view version,
                                     const BootstrapOptions& options) {
  if (!cfg) {
    return core::Fail("config missing");
  }
  if (core::Error err = checkConfig(*cfg)) {
    return core::Fail(err);
  }
  auto proxy = proxyPolicy(*cfg);
  if (!proxy) {
    return core::Fail(proxy.error());
  }
  if (cfg->RePair) {
    (void)config::ClearCredentials(cfg.get());  // a failed write still leaves them cleared in memory
  }

  const std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::RealClock();
  const auto mu = std::make_shared<std::mutex>();

  api::ClientOptions api_options;
  api_options.Timeout = kAPITimeout;
  api_options.Proxy = *proxy;
  const api::ClientPtr api = api::Client::New(cfg->ServerBaseURL, cfg->ClientID, cfg->ClientToken, api_options);

  download::HTTPClientOptions dl_options;
  dl_options.Clock = clock;
  dl_options.Proxy = *proxy;
  dl_options.Connections =
      static_cast<int>(std::clamp<int64_t>(cfg->ConnectionsPerDownload, 1, download::kMaxConnections));
  dl_options.AdaptiveConnections = true;
  const auto engine =
      worker::NewDownloadEngine(std::make_shared<download::HTTPClient>(dl_options), config::LoadClientsConfig().IRCNick,
                                clock, std::chrono::seconds(cfg->XDCCQueueWaitSeconds));

  const auto state = observe::NewState(cfg->ServerBaseURL, cfg->ClientID, cfg->ClientName, kStateLogLines);
  core::SetLogSinks({core::StderrSink(), std::make_shared<observe::LogWriter>(state)});
  state->SetProxy(proxyInfo(**proxy));
  if ((*proxy)->Setting || (*proxy)->Only) {
    const std::string shown = core::ProxyDisplay(**proxy);
    core::Logf("proxy: {}{}", shown.empty() ? "from the environment" : shown, (*proxy)->Only ? " (proxy only)" : "");
  }

  const auto manager = runtime::NewConfigManager(api, cfg->Settings, clientNameUpdater(cfg, state, mu));
  const core::ContextPtr ctx = options.ctx ? options.ctx : core::Background();
  if (core::Error err = refreshAtStart(*manager, cfg.get(), clock, ctx)) {
    return core::Fail(err);
  }

  const auto metrics = std::make_shared<observe::Metrics>(clock);
  RunnerFactory factory = runnerFactory({api, engine, cfg, manager, clock, metrics});
  ServiceOptions service_options;
  service_options.clock = clock;
  service_options.mu = mu;
  service_options.pairing = options.pairing;
  service_options.pairing_client.Proxy = *proxy;
  auto service = NewService(cfg, std::string(version), api, state, std::move(factory), std::move(service_options));
  return Bootstrapped{std::move(service), state, api, metrics};
}

}  // namespace loomcrest::app
