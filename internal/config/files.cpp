/*
 * Creates a folder path by recursing up to the nearest ancestor that stat finds, then making each
 * missing level on the way back.
 */
#include "internal/config/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "internal/core/path.h"

namespace loomcrest::config {

core::Error MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") {
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? core::Error() : core::NewError(fmt::format("mkdir {}: not a directory", dir));
  }
  if (core::Error err = MkdirAll(core::path::Dir(dir)); err) {
    return err;
  }
  // Another process may create the folder after the stat above, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::NewError(fmt::format("mkdir {}: {}", dir, std::generic_category().message(errno)));
  }
  return {};
}

}  // namespace loomcrest::config
