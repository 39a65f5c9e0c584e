/*
 * Reads environment variables as text, integers or switches, each falling back to the caller's
 * default when the value is unusable.
 */
#include "internal/config/env.h"

#include <cstdlib>

#include "internal/config/flags.h"
#include "internal/core/format.h"

namespace loomcrest::config {

std::string GetEnv(const std::string& name, const std::string& def) {
  const char* v = std::getenv(name.c_str());
  return (v != nullptr && *v != '\0') ? std::string(v) : def;
}

int64_t AtoiEnv(const std::string& name, int64_t def) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') {
    return def;
  }
  // The whole text must be a number: "12s" and " 12" both give def, not 12.
  return ParseDecimal(v).value_or(def);
}

bool BoolEnv(const std::string& name, bool def) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) {
    return def;
  }
  std::string w = core::ToLowerASCII(core::TrimSpace(v));
  if (w == "1" || w == "true" || w == "yes" || w == "on") {
    return true;
  }
  if (w == "0" || w == "false" || w == "no" || w == "off") {
    return false;
  }
  // Unknown words end here, as does a variable that is set but empty.
  return def;
}

}  // namespace loomcrest::config
