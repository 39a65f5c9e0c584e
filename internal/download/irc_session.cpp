/*
 * Reads an IRC connection line by line, answering server pings on the way so that callers see only
 * the other lines.
 */
#include "internal/download/irc_session.h"

#include "internal/core/format.h"

namespace loomcrest::download {

std::string_view ircLineSender(std::string_view line) {
  if (!line.starts_with(':')) {
    return {};
  }
  line.remove_prefix(1);
  // ":bot!u@h PRIVMSG" yields "bot"; with neither delimiter, the whole rest is the sender.
  return line.substr(0, line.find_first_of("! "));
}

core::Result<std::string> ircSession::Next(const core::ContextPtr& phase, const char* timeout_code) {
  for (;;) {
    if (phase->Done()) {
      return core::Fail(timeout_code);
    }
    auto raw = conn_.ReadLine(phase, kMaxIRCLine);
    if (!raw) {
      // A read cut short by the phase's end reports timeout_code, not the read error.
      if (phase->Done()) {
        return core::Fail(timeout_code);
      }
      return core::Fail(raw.error());
    }
    std::string line = core::TrimSpace(*raw);
    if (line.starts_with("PING ")) {
      (void)Send("PONG " + line.substr(5));
      continue;
    }
    return line;
  }
}

}  // namespace loomcrest::download
