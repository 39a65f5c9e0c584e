// Folder creation shared by config and instance.
#pragma once

#include <string>

#include "internal/core/error.h"

namespace loomcrest::config {

// Creates dir and its missing parents with permission 0755 (before the
// umask); an existing directory is fine. Errors read "mkdir <dir>: <cause>".
core::Error MkdirAll(const std::string& dir);

}  // namespace loomcrest::config
