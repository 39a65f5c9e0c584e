/*
 * Reads and writes IRC lines within a phase's time: Next keeps PINGs from its caller, and Farewell
 * takes leave under a time limit of its own.
 */
#include "internal/download/xdcc/irc_session.h"

#include "internal/core/format.h"

namespace loomcrest::download {

std::string_view ircLineSender(std::string_view line) {
  if (!line.starts_with(':')) {
    return {};
  }
  line.remove_prefix(1);
  return line.substr(0, line.find_first_of("! "));
}

core::Result<std::string> ircSession::Next(const core::ContextPtr& phase, const char* timeout_code) {
  for (;;) {
    if (phase->Done()) {
      return core::Fail(timeout_code);
    }
    auto raw = conn_.ReadLine(phase, kMaxIRCLine);
    if (!raw) {
      // The phase ending during a read surfaces as a read error; it is reported as timeout_code
      // instead.
      if (phase->Done()) {
        return core::Fail(timeout_code);
      }
      return core::Fail(raw.error());
    }
    std::string line = core::TrimSpace(*raw);
    // "PING :abc" is answered with "PONG :abc" and never reaches the caller.
    if (line.starts_with("PING ")) {
      (void)Send("PONG " + line.substr(5));
      continue;
    }
    return line;
  }
}

core::Error ircSession::Farewell(std::string_view line, const std::shared_ptr<core::Clock>& clock,
                                 core::Duration within) {
  auto [bounded, cancel] = core::WithTimeout(core::Background(), clock, within);
  core::Error err = conn_.WriteLine(bounded, line);
  if (!err) {
    conn_.ShutdownSend();
    // Late lines are dropped; EOF, the deadline or another read error ends the loop.
    while (conn_.ReadLine(bounded, kMaxIRCLine)) {
    }
  }
  cancel();
  return err;
}

}  // namespace loomcrest::download
