// Small file helpers shared by the packages that keep files of their own.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace loomcrest::core {

// The whole content of the file at path; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace loomcrest::core
