// Environment lookups and their fall-back rules.
#pragma once

#include <cstdint>
#include <string>

namespace loomcrest::config {

// The variable's value when set and non-empty, else def.
std::string GetEnv(const std::string& name, const std::string& def);
// Decimal integer with optional sign, untrimmed; def when unset, empty, bad or out of range.
int64_t AtoiEnv(const std::string& name, int64_t def);
// 1/true/yes/on and 0/false/no/off (case-insensitive, trimmed); def otherwise.
bool BoolEnv(const std::string& name, bool def);

}  // namespace loomcrest::config
