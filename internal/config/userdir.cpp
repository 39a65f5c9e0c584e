/*
 * Finds the per-user configuration directory from environment variables and builds the default
 * paths of two JSON files in it, falling back to the working directory when no base directory is
 * found.
 */
#include <cstdlib>
#include <string>

#include "internal/config/config.h"
#include "internal/core/path.h"

namespace loomcrest::config {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string InLoomcrest(const char* file, const char* fallback) {
  auto dir = UserConfigDir();
  // The error text is dropped here, so callers of the path functions get a relative path such as
  // ./client.json instead of a failure.
  if (!dir || dir->empty()) {
    return fallback;
  }
  return core::path::Join({*dir, "loomcrest", file});
}

}  // namespace

core::Result<std::string> UserConfigDir() {
#ifdef __APPLE__
  std::string home = Env("HOME");
  if (home.empty()) {
    return core::Fail("$HOME is not defined");
  }
  return core::path::Join({home, "Library/Application Support"});
#else
  std::string xdg = Env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (core::path::IsAbs(xdg)) {
    return xdg;
  }
  std::string home = Env("HOME");
  if (home.empty()) {
    return core::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return core::path::Join({home, ".config"});
#endif
}

std::string DefaultConfigPath() { return InLoomcrest("client.json", "./client.json"); }

std::string DefaultClientsConfigPath() { return InLoomcrest("clients.json", "./clients.json"); }

}  // namespace loomcrest::config
