#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "internal/config/env.h"
#include "internal/config/flags.h"
#include "internal/core/file.h"
#include "internal/core/json.h"
#include "internal/core/path.h"

namespace loomcrest::config {
namespace {

// One row per configuration field that comes from outside: its key in
// client.json, its environment variable and its command-line flag (each empty
// when the field has none). Rows in client.json's key order; flags are listed
// by name in the usage, and environment variables are independent, so their
// order does not matter.
// Runtime settings are members of Config::Settings.
using Member = std::variant<std::string Config::*, bool Config::*, int64_t api::RuntimeSettings::*,
                            std::optional<core::Time> Config::*, int64_t Config::*>;

enum Trait : unsigned {
  kNone = 0,
  kSecret = 1,     // flag default never shown in the usage
  kFillsGaps = 2,  // a file named by "config" fills it where still empty or absent
  kOmitEmpty = 4,  // written to client.json only when not empty (switches: only when on)
};

struct Field {
  Member member;
  std::string_view file_key;
  std::string_view env;
  std::string_view flag;
  std::string_view help;
  unsigned traits = kNone;
};

constexpr Field kFields[] = {
    {&Config::ServerBaseURL, "server_base_url", "SERVER_BASE_URL", "server", "SERVER_BASE_URL", kFillsGaps},
    {&Config::ClientID, "client_id", "CLIENT_ID", "client-id", "CLIENT_ID (uuid)", kFillsGaps},
    {&Config::ClientToken, "client_token", "CLIENT_TOKEN", "token", "CLIENT_TOKEN (X-Client-Token)",
     kSecret | kFillsGaps},
    {&Config::PairedAt, "paired_at", "", "", "", kFillsGaps},
    {&Config::ClientName, "client_name", "CLIENT_NAME", "name", "CLIENT_NAME", kFillsGaps},
    {&Config::DownloadDir, "download_dir", "DOWNLOAD_DIR", "dir", "DOWNLOAD_DIR"},
    {&Config::RevokedAt, "revoked_at", "", "", "", kFillsGaps},
    {&Config::XDCCQueueWaitSeconds, "xdcc_queue_wait_seconds", "XDCC_QUEUE_WAIT_SECONDS", "xdcc-queue-wait",
     "XDCC_QUEUE_WAIT_SECONDS (longest wait in a busy bot's queue; 0: none)"},
    {&Config::ConfigPath, "", "", "config", "Path to client.json"},
    {&Config::RePair, "", "", "re-pair",
     "Start pairing flow (discard stored client_id/token and register this device again)"},
    {&Config::PrintCodeOnly, "", "", "print-code-only", "Print pairing code only (headless pairing UX)"},
    {&Config::EnableWebUI, "", "LOOMCREST_WEBUI", "webui", "Enable local status Web UI"},
    {&Config::Headless, "", "", "headless", "Run without UI/tray (headless mode)"},
    {&Config::OpenBrowser, "", "LOOMCREST_OPEN_BROWSER", "open-browser", "Open the local status Web UI in a browser"},
    {&Config::NoBrowser, "", "LOOMCREST_NO_BROWSER", "no-browser", "Do not open the local status Web UI in a browser"},
    {&Config::WebUIListenAddr, "", "LOOMCREST_WEBUI_ADDR", "webui-addr", "Listen address for local status Web UI"},
    {&Config::WebUIPassword, "", "LOOMCREST_WEBUI_PASSWORD", "webui-password",
     "Password of the local status Web UI (LOOMCREST_WEBUI_PASSWORD; needed outside loopback)", kSecret},
    {&api::RuntimeSettings::HeartbeatIntervalSec, "", "HEARTBEAT_INTERVAL_SECONDS", "heartbeat-interval",
     "HEARTBEAT_INTERVAL_SECONDS"},
    {&api::RuntimeSettings::HeartbeatExtendSec, "", "HEARTBEAT_EXTEND_SECONDS", "heartbeat-extend",
     "HEARTBEAT_EXTEND_SECONDS"},
    {&api::RuntimeSettings::DedupeClaimTTLSec, "", "DEDUPE_CLAIM_TTL_SECONDS", "dedupe-ttl",
     "DEDUPE_CLAIM_TTL_SECONDS"},
    {&api::RuntimeSettings::MaxParallelDownloads, "", "MAX_CONCURRENT_DOWNLOADS", "max-concurrent",
     "MAX_CONCURRENT_DOWNLOADS"},
    {&Config::LogLevel, "", "LOG_LEVEL", "log-level", "LOG_LEVEL (info|debug)"},
    {&Config::ConnectionsPerDownload, "connections_per_download", "CONNECTIONS_PER_DOWNLOAD",
     "connections-per-download", "CONNECTIONS_PER_DOWNLOAD (1-16; 1: one connection per file)"},
    {&Config::Proxy, "proxy", "PROXY", "proxy",
     "PROXY for every connection: http://, https://, socks5:// or socks5h://[user:password@]host:port",
     kSecret | kOmitEmpty},
    {&Config::ProxyOnly, "proxy_only", "PROXY_ONLY", "proxy-only",
     "PROXY_ONLY: never connect directly; what cannot go through the proxy fails", kOmitEmpty},
};

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A set variable replaces its field (texts only when non-empty, numbers and
// switches by the AtoiEnv/BoolEnv rules); otherwise the field keeps its value:
// the file's for stored texts, else the built-in default.
void ApplyEnv(Config& c) {
  for (const Field& f : kFields) {
    if (f.env.empty()) {
      continue;
    }
    const std::string env(f.env);
    std::visit(Overloaded{
                   [&](std::string Config::*m) { c.*m = GetEnv(env, c.*m); },
                   [&](bool Config::*m) { c.*m = BoolEnv(env, c.*m); },
                   [&](int64_t api::RuntimeSettings::*m) { c.Settings.*m = AtoiEnv(env, c.Settings.*m); },
                   [&](int64_t Config::*m) { c.*m = AtoiEnv(env, c.*m); },
                   [](std::optional<core::Time> Config::* /*m*/) {},
               },
               f.member);
  }
}

// Binds every field that has a flag to it.
void BindFlags(FlagSet& flags, Config& c) {
  for (const Field& f : kFields) {
    if (f.flag.empty()) {
      continue;
    }
    const std::string name(f.flag);
    std::string help(f.help);
    std::visit(Overloaded{
                   [&](std::string Config::*m) {
                     if ((f.traits & kSecret) != 0) {
                       flags.Secret(name, &(c.*m), std::move(help));
                     } else {
                       flags.String(name, &(c.*m), std::move(help));
                     }
                   },
                   [&](bool Config::*m) { flags.Bool(name, &(c.*m), std::move(help)); },
                   [&](int64_t api::RuntimeSettings::*m) { flags.Int(name, &(c.Settings.*m), std::move(help)); },
                   [&](int64_t Config::*m) { flags.Int(name, &(c.*m), std::move(help)); },
                   [](std::optional<core::Time> Config::* /*m*/) {},
               },
               f.member);
  }
}

// Fills the gaps in *c from the file a "config" flag named: texts where still
// empty, times where still absent.
void FillGapsFromFile(Config* c, const std::string& path) {
  Config named;
  for (const Field& f : kFields) {
    if (auto* m = std::get_if<std::string Config::*>(&f.member); m != nullptr && !f.file_key.empty()) {
      (named.**m).clear();
    }
  }
  (void)LoadFromFile(&named, path);
  for (const Field& f : kFields) {
    if ((f.traits & kFillsGaps) == 0) {
      continue;
    }
    if (auto* m = std::get_if<std::string Config::*>(&f.member); m != nullptr && (c->**m).empty()) {
      c->** m = named.**m;
    }
    if (auto* m = std::get_if<std::optional<core::Time> Config::*>(&f.member); m != nullptr && !(c->**m)) {
      c->** m = named.**m;
    }
  }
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
  // Read every key first: a bad one leaves *cfg unchanged.
  Config file;
  core::json::ObjectReader r(*doc);
  for (const Field& f : kFields) {
    if (f.file_key.empty()) {
      continue;
    }
    if (auto* m = std::get_if<std::string Config::*>(&f.member)) {
      (file.**m).clear();
      r.Str(f.file_key, file.**m);
    } else if (auto* t = std::get_if<std::optional<core::Time> Config::*>(&f.member)) {
      r.OptTime(f.file_key, file.**t);
    } else if (auto* n = std::get_if<int64_t Config::*>(&f.member)) {
      r.Int(f.file_key, file.**n);
    } else if (auto* b = std::get_if<bool Config::*>(&f.member)) {
      r.Bool(f.file_key, file.**b);
    }
  }
  if (r.Err()) {
    return r.Err();
  }
  // Non-empty texts replace; the times are the file's, absent when missing or null.
  for (const Field& f : kFields) {
    if (f.file_key.empty()) {
      continue;
    }
    if (auto* m = std::get_if<std::string Config::*>(&f.member); m != nullptr && !(file.**m).empty()) {
      cfg->** m = std::move(file.**m);
    } else if (auto* t = std::get_if<std::optional<core::Time> Config::*>(&f.member)) {
      cfg->** t = file.**t;
    } else if (auto* n = std::get_if<int64_t Config::*>(&f.member); n != nullptr && r.Find(f.file_key)) {
      cfg->** n = file.**n;
    } else if (auto* b = std::get_if<bool Config::*>(&f.member); b != nullptr && r.Find(f.file_key)) {
      cfg->** b = file.**b;
    }
  }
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
  FlagSet flags(program);
  BindFlags(flags, c);

  FlagSet::Outcome parsed = flags.Parse(args);
  if (parsed.exit_code) {
    out.exit_code = parsed.exit_code;
    out.output = std::move(parsed.output);
    return out;
  }

  if (c.Headless) {
    c.EnableWebUI = false;
    c.OpenBrowser = false;
  }
  if (c.NoBrowser) {
    c.OpenBrowser = false;
  }
  if (flags.Passed("config")) {
    // The named file only fills gaps left by the default file, environment and flags.
    FillGapsFromFile(&c, c.ConfigPath);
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
  for (const Field& f : kFields) {
    if (f.file_key.empty()) {
      continue;
    }
    const std::string key(f.file_key);
    const bool omit_empty = (f.traits & kOmitEmpty) != 0;
    if (auto* m = std::get_if<std::string Config::*>(&f.member)) {
      if (!omit_empty || !(cfg.**m).empty()) {
        o[key] = cfg.**m;
      }
    } else if (auto* b = std::get_if<bool Config::*>(&f.member); b != nullptr && (!omit_empty || cfg.**b)) {
      o[key] = cfg.**b;
    } else if (auto* t = std::get_if<std::optional<core::Time> Config::*>(&f.member); t != nullptr && cfg.**t) {
      o[key] = core::FormatRFC3339Nano(*(cfg.**t));
    } else if (auto* n = std::get_if<int64_t Config::*>(&f.member); n != nullptr && cfg.**n != Config().**n) {
      o[key] = cfg.**n;  // defaults stay out of the file
    }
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
