// What differs between desktop platforms, kept to this one interface. The
// build carries the freedesktop.org (XDG) form in platform_xdg.cpp.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace loomcrest::desktop::platform {

// Where the entry lives that starts the program at login.
core::Result<std::string> AutostartPath();
// That entry's content for starting the program at path; an error for a path
// the entry cannot carry.
core::Result<std::string> AutostartEntry(std::string_view program);

}  // namespace loomcrest::desktop::platform
