/*
 * Cuts lines off the front of a growing buffer and remembers how far it has searched, so waiting
 * bytes are not scanned again.
 */
#include "internal/download/xdcc/irc_line.h"

namespace loomcrest::download {

core::Result<std::optional<std::string>> ircLineBuffer::Next(size_t max_line) {
  size_t pos = pending_.find('\n', scanned_);
  if (pos == std::string::npos) {
    if (pending_.size() > max_line) {
      return core::Fail("irc_line_too_long");
    }
    scanned_ = pending_.size();
    return std::nullopt;
  }
  // A complete line can still be too long when its end arrives in the same chunk.
  if (pos + 1 > max_line) {
    return core::Fail("irc_line_too_long");
  }
  std::string line = pending_.substr(0, pos + 1);
  pending_.erase(0, pos + 1);
  scanned_ = 0;
  return line;
}

}  // namespace loomcrest::download
