#include "internal/config/config.h"

namespace loomcrest::config {
Config Defaults() { return Config{}; }
LoadOutcome LoadArgs(const std::vector<std::string>& /*args*/) { return LoadOutcome{Defaults(), std::nullopt, ""}; }
Config Load(int /*argc*/, const char* const* /*argv*/) { return Defaults(); }
core::Error Persist(Config /*cfg*/) { return core::NewError("not implemented"); }
core::Error ClearCredentials(Config* /*cfg*/) { return {}; }
core::Error MarkRevoked(Config* /*cfg*/) { return {}; }
core::Error MarkRevoked(Config* /*cfg*/, core::TimePoint /*now*/) { return {}; }
std::string EncodePersisted(const Config& /*cfg*/) { return "{}\n"; }
std::string DefaultConfigPath() { return "./client.json"; }
std::string DefaultClientsConfigPath() { return "./clients.json"; }
core::Error LoadFromFile(Config* /*cfg*/, const std::string& /*path*/) { return {}; }
}  // namespace loomcrest::config
