// The client configuration: built-in defaults, client.json,
// environment variables and command-line flags, and its persistence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/records.h"
#include "internal/core/clock.h"
#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/download/xdcc/xdcc_limits.h"
#include "internal/runtime/config.h"

namespace loomcrest::config {

// The service's default base URL.
inline constexpr std::string_view kDefaultServerBaseURL = "https://loomcrest.example";

// One record per process, shared by pointer; the service's lock serialises writers.
struct Config {
  std::string ConfigPath;  // where Persist writes; never stored in the file
  std::string ServerBaseURL = std::string(kDefaultServerBaseURL);
  std::string ClientName = "loomcrest";
  std::string ClientID;
  std::string ClientToken;  // secret: never log it or put it in an error text
  std::optional<core::Time> PairedAt;
  std::optional<core::Time> RevokedAt;
  std::string DownloadDir = "./downloads";
  // The runtime settings in force until the service sends its own; the
  // heartbeat interval and extension, claim lifetime and parallel downloads
  // may be set locally. Its ClientName stays empty.
  api::RuntimeSettings Settings = runtime::DefaultSettings();
  // Longest wait in a busy XDCC bot's queue, in seconds; 0 or less: no wait
  // beyond the offer's 45 s. Stored in client.json when not the default.
  int64_t XDCCQueueWaitSeconds = download::kDefaultXDCCQueueWaitSeconds;
  // Connections per HTTP download of a large file (1 to 16; 1: one per file).
  int64_t ConnectionsPerDownload = 4;
  // Proxy of every connection (service, HTTP, IRC, DCC); empty: the standard
  // proxy variables as libcurl reads them. May hold a password: never log it
  // unredacted (core::RedactProxyURL). Checked at start by Bootstrap.
  std::string Proxy;
  // Never connect directly: a connection that cannot use a proxy fails.
  bool ProxyOnly = false;
  std::string LogLevel = "info";
  bool RePair = false;
  bool Headless = false;
  bool PrintCodeOnly = false;
  bool EnableWebUI = true;
  bool OpenBrowser = false;
  bool NoBrowser = false;
  std::string WebUIListenAddr = "127.0.0.1:23324";
  // Password of the status page; required for a listen address outside
  // loopback. Secret: never stored, logged or shown in the usage.
  std::string WebUIPassword;
};

// Built-in defaults, ConfigPath set to DefaultConfigPath().
Config Defaults();

// What parsing a command line decided. When exit_code is set the process is
// to print `output` on standard error and end with that status (2 for a bad
// flag, 0 for -h/-help); otherwise `config` is the assembled record.
struct LoadOutcome {
  Config config;
  std::optional<int> exit_code;
  std::string output;
};

// Load without ending the process: defaults, client.json, environment, then
// `args` (the arguments after the program name). Used by Load and by tests;
// `program` names the program in the usage text.
LoadOutcome LoadArgs(const std::vector<std::string>& args, const std::string& program = "loomcrest-gui");

// Assembles the one shared Config from defaults, client.json, the environment
// and the command line. Never fails; on a flag error it prints the message and
// usage on standard error and ends the process with status 2 (0 for help).
Config Load(int argc, const char* const* argv);

// Writes the stored part of cfg to cfg.ConfigPath. The new content goes to a
// temporary file in the same folder, is flushed to disk and renamed over the
// old file, so a crash in mid-write never leaves a truncated client.json. An
// existing file keeps its permissions; a new one gets 0600.
core::Error Persist(const Config& cfg);

// Clears ClientID, ClientToken, PairedAt and RevokedAt in *cfg, then persists
// when ConfigPath is not empty.
core::Error ClearCredentials(Config* cfg);

// Sets RevokedAt to now (UTC) and persists a copy.
core::Error MarkRevoked(Config* cfg);
core::Error MarkRevoked(Config* cfg, core::TimePoint now);

// The exact bytes Persist writes: two-space indented JSON, keys in the fixed
// order, "paired_at"/"revoked_at" only when present, ending in a line feed.
std::string EncodePersisted(const Config& cfg);

// The per-user configuration directory: $HOME/Library/Application Support on
// macOS; $XDG_CONFIG_HOME when absolute, else $HOME/.config, elsewhere.
// Fails when that yields nothing.
core::Result<std::string> UserConfigDir();

// <user config dir>/loomcrest/client.json, or "./client.json" without one.
std::string DefaultConfigPath();
// <user config dir>/loomcrest/clients.json, or "./clients.json" without one.
std::string DefaultClientsConfigPath();

// Applies the file at path to *cfg (loadFromFile): non-empty strings
// replace, PairedAt/RevokedAt take the file's values (absent when missing or
// null). On a read or decode error *cfg is left unchanged.
core::Error LoadFromFile(Config* cfg, const std::string& path);

}  // namespace loomcrest::config
