// The line-level side of the XDCC exchange's IRC connection: reading trimmed
// lines within a phase while answering PING, and who sent a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/xdcc/xdcc_conn.h"

namespace loomcrest::download {

// Longer received lines end the exchange instead of growing without bound.
inline constexpr size_t kMaxIRCLine = 16 * 1024;

// The nick between the leading ":" and the first "!" or blank; "" without prefix.
std::string_view ircLineSender(std::string_view line);

class ircSession {
 public:
  ircSession(netConn& conn, core::ContextPtr ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  core::Error Send(std::string_view line) { return conn_.WriteLine(ctx_, line); }

  // Sends a last line even when the job is cancelled already, then ends our
  // side and reads on until the server closes or `within` passes: closing
  // with unread lines would reset the connection and could lose the line.
  core::Error Farewell(std::string_view line, const std::shared_ptr<core::Clock>& clock, core::Duration within);

  // Reads the next trimmed line, answering PING on the way. Ends with
  // timeout_code when phase ends first.
  core::Result<std::string> Next(const core::ContextPtr& phase, const char* timeout_code);

 private:
  netConn& conn_;
  core::ContextPtr ctx_;
};

}  // namespace loomcrest::download
