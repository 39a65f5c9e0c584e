#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "internal/config/env.h"
#include "internal/config/flags.h"
#include "internal/core/file.h"
#include "internal/core/json.h"
#include "internal/core/path.h"

namespace loomcrest::config {
namespace {

core::Duration Seconds(int64_t s) {
  // Saturate instead of overflowing the nanosecond count.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  s = std::clamp(s, -kMax, kMax);
  return std::chrono::seconds(s);
}

void ApplyEnv(Config& c) {
  c.ServerBaseURL = GetEnv("SERVER_BASE_URL", c.ServerBaseURL);
  c.ClientName = GetEnv("CLIENT_NAME", c.ClientName);
  c.ClientID = GetEnv("CLIENT_ID", c.ClientID);
  c.ClientToken = GetEnv("CLIENT_TOKEN", c.ClientToken);
  c.DownloadDir = GetEnv("DOWNLOAD_DIR", c.DownloadDir);
  c.HeartbeatInterval = Seconds(AtoiEnv("HEARTBEAT_INTERVAL_SECONDS", runtime::kDefaultHeartbeatIntervalSec));
  c.HeartbeatExtendSeconds = AtoiEnv("HEARTBEAT_EXTEND_SECONDS", runtime::kDefaultHeartbeatExtendSec);
  c.DedupeClaimTTLSeconds = AtoiEnv("DEDUPE_CLAIM_TTL_SECONDS", runtime::kDefaultDedupeClaimTTLSec);
  c.MaxConcurrentDownloads = AtoiEnv("MAX_CONCURRENT_DOWNLOADS", runtime::kDefaultMaxParallelDownloads);
  c.LogLevel = GetEnv("LOG_LEVEL", "info");
  c.EnableWebUI = BoolEnv("LOOMCREST_WEBUI", true);
  c.OpenBrowser = BoolEnv("LOOMCREST_OPEN_BROWSER", false);
  c.NoBrowser = BoolEnv("LOOMCREST_NO_BROWSER", false);
  c.WebUIListenAddr = GetEnv("LOOMCREST_WEBUI_ADDR", "127.0.0.1:23324");
  c.WebUIPassword = GetEnv("LOOMCREST_WEBUI_PASSWORD", "");
}

}  // namespace

Config Defaults() {
  Config c;
  c.ConfigPath = DefaultConfigPath();
  return c;
}

core::Error LoadFromFile(Config* cfg, const std::string& path) {
  auto data = core::ReadWholeFile(path);
  if (!data) {
    return data.error();
  }
  auto doc = core::json::Decode(*data);
  if (!doc) {
    return doc.error();
  }
  std::string server, name, id, dir, token;
  std::optional<core::Time> paired, revoked;
  core::json::ObjectReader r(*doc);
  r.Str("server_base_url", server)
      .Str("client_id", id)
      .Str("client_token", token)
      .OptTime("paired_at", paired)
      .Str("client_name", name)
      .Str("download_dir", dir)
      .OptTime("revoked_at", revoked);
  if (r.Err()) {
    return r.Err();
  }
  for (auto [value, field] :
       {std::pair{&server, &cfg->ServerBaseURL}, std::pair{&name, &cfg->ClientName}, std::pair{&id, &cfg->ClientID},
        std::pair{&dir, &cfg->DownloadDir}, std::pair{&token, &cfg->ClientToken}}) {
    if (!value->empty()) {
      *field = std::move(*value);
    }
  }
  cfg->PairedAt = paired;
  cfg->RevokedAt = revoked;
  return {};
}

LoadOutcome LoadArgs(const std::vector<std::string>& args, const std::string& program) {
  LoadOutcome out;
  Config& c = out.config;
  c = Defaults();
  (void)LoadFromFile(&c, c.ConfigPath);  // a missing or bad file contributes nothing
  ApplyEnv(c);

  // These three come from the command line only.
  c.RePair = false;
  c.PrintCodeOnly = false;
  c.Headless = false;
  int64_t heartbeat_seconds = std::chrono::duration_cast<std::chrono::seconds>(c.HeartbeatInterval).count();

  FlagSet flags(program);
  flags.String("config", &c.ConfigPath, "Path to client.json");
  flags.String("server", &c.ServerBaseURL, "SERVER_BASE_URL");
  flags.String("name", &c.ClientName, "CLIENT_NAME");
  flags.String("client-id", &c.ClientID, "CLIENT_ID (uuid)");
  // The token's current value is a secret: the usage text must not show it.
  flags.Secret("token", &c.ClientToken, "CLIENT_TOKEN (X-Client-Token)");
  flags.String("dir", &c.DownloadDir, "DOWNLOAD_DIR");
  flags.Bool("re-pair", &c.RePair,
             "Start pairing flow (discard stored client_id/token and register this device again)");
  flags.Bool("print-code-only", &c.PrintCodeOnly, "Print pairing code only (headless pairing UX)");
  flags.Bool("webui", &c.EnableWebUI, "Enable local status Web UI");
  flags.Bool("headless", &c.Headless, "Run without UI/tray (headless mode)");
  flags.Bool("open-browser", &c.OpenBrowser, "Open the local status Web UI in a browser");
  flags.Bool("no-browser", &c.NoBrowser, "Do not open the local status Web UI in a browser");
  flags.String("webui-addr", &c.WebUIListenAddr, "Listen address for local status Web UI");
  flags.Secret("webui-password", &c.WebUIPassword,
               "Password of the local status Web UI (LOOMCREST_WEBUI_PASSWORD; needed outside loopback)");
  flags.Int("heartbeat-interval", &heartbeat_seconds, "HEARTBEAT_INTERVAL_SECONDS");
  flags.Int("heartbeat-extend", &c.HeartbeatExtendSeconds, "HEARTBEAT_EXTEND_SECONDS");
  flags.Int("dedupe-ttl", &c.DedupeClaimTTLSeconds, "DEDUPE_CLAIM_TTL_SECONDS");
  flags.Int("max-concurrent", &c.MaxConcurrentDownloads, "MAX_CONCURRENT_DOWNLOADS");
  flags.String("log-level", &c.LogLevel, "LOG_LEVEL (info|debug)");

  FlagSet::Outcome parsed = flags.Parse(args);
  if (parsed.exit_code) {
    out.exit_code = parsed.exit_code;
    out.output = std::move(parsed.output);
    return out;
  }

  c.HeartbeatInterval = Seconds(heartbeat_seconds);
  if (c.Headless) {
    c.EnableWebUI = false;
    c.OpenBrowser = false;
  }
  if (c.NoBrowser) {
    c.OpenBrowser = false;
  }
  if (flags.Passed("config")) {
    // The named file only fills gaps left by the default file, environment and flags.
    Config named;
    named.ServerBaseURL.clear();
    named.ClientName.clear();
    named.DownloadDir.clear();
    (void)LoadFromFile(&named, c.ConfigPath);
    for (auto [from, to] :
         {std::pair{&named.ClientID, &c.ClientID}, std::pair{&named.ClientToken, &c.ClientToken},
          std::pair{&named.ServerBaseURL, &c.ServerBaseURL}, std::pair{&named.ClientName, &c.ClientName}}) {
      if (to->empty()) {
        *to = *from;
      }
    }
    if (!c.PairedAt) {
      c.PairedAt = named.PairedAt;
    }
    if (!c.RevokedAt) {
      c.RevokedAt = named.RevokedAt;
    }
  }
  return out;
}

Config Load(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  LoadOutcome out = LoadArgs(args, argc > 0 && argv[0] != nullptr ? argv[0] : "loomcrest-gui");
  if (out.exit_code) {
    std::fputs(out.output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(*out.exit_code);  // NOLINT(concurrency-mt-unsafe): flags are read before any thread starts
  }
  return std::move(out.config);
}

std::string EncodePersisted(const Config& cfg) {
  core::json::OJson o = core::json::OJson::object();
  o["server_base_url"] = cfg.ServerBaseURL;
  o["client_id"] = cfg.ClientID;
  o["client_token"] = cfg.ClientToken;
  if (cfg.PairedAt) {
    o["paired_at"] = core::FormatRFC3339Nano(*cfg.PairedAt);
  }
  o["client_name"] = cfg.ClientName;
  o["download_dir"] = cfg.DownloadDir;
  if (cfg.RevokedAt) {
    o["revoked_at"] = core::FormatRFC3339Nano(*cfg.RevokedAt);
  }
  return core::json::EncodeIndent(o) + "\n";
}

core::Error Persist(const Config& cfg) {
  if (cfg.ConfigPath.empty()) {
    return core::NewError("config path missing");
  }
  if (core::Error err = core::MkdirAll(core::path::Dir(cfg.ConfigPath)); err) {
    return err;
  }
  // A client.json that is a symbolic link is updated where it points, as an
  // in-place write would; the rename must not replace the link itself.
  std::string target = cfg.ConfigPath;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // The file holds the token: an existing file keeps its owner bits and loses
  // any group and other bits; a new one gets 0600.
  mode_t mode = 0600;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 0700;
  }
  return core::WriteFileAtomic(target, EncodePersisted(cfg), mode);
}

core::Error ClearCredentials(Config* cfg) {
  cfg->ClientID.clear();
  cfg->ClientToken.clear();
  cfg->PairedAt.reset();
  cfg->RevokedAt.reset();
  if (cfg->ConfigPath.empty()) {
    return {};
  }
  return Persist(*cfg);
}

core::Error MarkRevoked(Config* cfg, core::TimePoint now) {
  cfg->RevokedAt = core::Time::UTC(now);
  return Persist(*cfg);
}

core::Error MarkRevoked(Config* cfg) { return MarkRevoked(cfg, core::RealClock()->Now()); }

}  // namespace loomcrest::config
