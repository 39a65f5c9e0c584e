#include "internal/config/env.h"

namespace loomcrest::config {
std::string GetEnv(const std::string& /*name*/, const std::string& def) { return def; }
int64_t AtoiEnv(const std::string& /*name*/, int64_t def) { return def; }
bool BoolEnv(const std::string& /*name*/, bool def) { return def; }
}  // namespace loomcrest::config
