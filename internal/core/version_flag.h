// The "--version" answer every program gives before anything else runs.
#pragma once

#include <cstdio>
#include <string_view>

namespace loomcrest::core {

// True when the only argument is "--version" or "-version".
bool VersionRequested(int argc, const char* const* argv);

// Writes "<program> <version>" and a line feed to out.
void PrintVersion(std::FILE* out, std::string_view program);

}  // namespace loomcrest::core
