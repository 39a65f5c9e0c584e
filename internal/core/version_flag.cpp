/*
 * Recognises a lone version argument and prints the answer, flushed at once so that it does not
 * wait in the stream's buffer.
 */
#include "internal/core/version_flag.h"

#include <fmt/format.h>

#include "internal/core/version.h"

namespace loomcrest::core {

bool VersionRequested(int argc, const char* const* argv) {
  if (argc != 2) {
    return false;
  }
  const std::string_view arg = argv[1];
  return arg == "--version" || arg == "-version";
}

void PrintVersion(std::FILE* out, std::string_view program) {
  fmt::print(out, "{} {}\n", program, kVersion);
  std::fflush(out);
}

}  // namespace loomcrest::core
