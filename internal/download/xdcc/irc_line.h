// Splits the bytes received on an IRC connection into lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace loomcrest::download {

class ircLineBuffer {
 public:
  void Append(std::string_view bytes) { pending_.append(bytes); }
  // The next line up to and including its line feed, or nullopt until one is
  // complete. A line (or an unfinished rest) longer than max_line bytes ends
  // with "irc_line_too_long".
  core::Result<std::optional<std::string>> Next(size_t max_line);

 private:
  std::string pending_;  // bytes received past the last returned line
  size_t scanned_ = 0;   // prefix of pending_ known to hold no line feed
};

}  // namespace loomcrest::download
