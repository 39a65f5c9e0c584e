// A client TCP connection, optionally TLS, with blocking operations that end
// promptly when their context is cancelled. The Asio io_context runs on the
// calling thread; a context's cancellation stops it from whatever thread
// cancels, and the operation then closes the socket (ReadLine only cancels
// the read) and returns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/proxy.h"

namespace loomcrest::download {

// Returned by ReadSome and ReadLine at the end of the stream.
extern const core::Error ErrConnEOF;
// Returned by WriteLine for a line holding CR, LF or NUL.
extern const core::Error ErrIRCLineInvalid;  // "irc_line_invalid"

class netConn {
 public:
  // proxy: the route of Dial (plain connections as an http:// URL, TLS ones as
  // an https:// URL would take); null connects directly. clock times the
  // start of further addresses of a direct connect (null: the real clock).
  explicit netConn(core::ProxyPolicyPtr proxy = nullptr, std::shared_ptr<core::Clock> clock = nullptr);
  ~netConn();
  netConn(const netConn&) = delete;
  netConn& operator=(const netConn&) = delete;

  // Connects to host:port over TCP, directly (racing the host's addresses,
  // IPv6 and IPv4 alternating, the next kAttemptDelay after the previous) or
  // through a tunnel of the proxy, and, with tls, completes the handshake with SNI and chain and
  // host-name verification against the trusted roots (end to end through a
  // tunnel). Ends with ctx's error when ctx ends first (callers give it a
  // deadline); a proxy's failure is a core::ProxyError.
  core::Error Dial(const core::ContextPtr& ctx, const std::string& host, int64_t port, bool tls);

  // The direct connect of Dial to a host's resolved addresses (IP literals in
  // the resolver's order), without TLS.
  core::Error DialAddresses(const core::ContextPtr& ctx, const std::vector<std::string>& ips, int64_t port);

  // One line up to and including the line feed. A line longer than max_line
  // bytes ends with "irc_line_too_long". When ctx ends first the connection
  // stays open (a last line may still be sent).
  core::Result<std::string> ReadLine(const core::ContextPtr& ctx, size_t max_line);
  // One read of at most buf.size() bytes; ErrConnEOF at the end of the stream.
  core::Result<size_t> ReadSome(const core::ContextPtr& ctx, std::span<char> buf);
  core::Error WriteAll(const core::ContextPtr& ctx, std::string_view data);
  // Sends one IRC line followed by CR LF. A line holding CR, LF or NUL would
  // smuggle a second command: it is refused with ErrIRCLineInvalid and nothing is written.
  core::Error WriteLine(const core::ContextPtr& ctx, std::string_view line);

  // Queues 4 bytes for sending in the background while other operations
  // run; newer bytes replace ones not yet started, and write errors are
  // dropped (later queued words too).
  void QueueWord(std::array<unsigned char, 4> word);
  // Runs queued background writes until they are sent, fail or ctx ends.
  void FlushQueued(const core::ContextPtr& ctx);

  // Sends FIN after what was written; reading goes on.
  void ShutdownSend();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  core::ProxyPolicyPtr proxy_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace loomcrest::download
