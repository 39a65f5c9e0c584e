/*
 * Fetches one pack from an IRC bot in a single call that runs strictly forward: check and default
 * the options, dial the server, register a nick, join channels, ask the bot, wait for its offer,
 * then hand that offer to the DCC transfer. ircSession carries the line traffic and answers PING
 * inside its reads. Dialling, registration and the offer wait each get a deadline derived from the
 * job's context. The outcome is filled along the way, so an early return carries the progress set
 * so far.
 */
#include "internal/download/xdcc.h"

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/download/dcc.h"
#include "internal/download/dcc_offer.h"
#include "internal/download/instruction.h"
#include "internal/download/xdcc_conn.h"

namespace loomcrest::download {

XDCCFilenameMismatchError::XDCCFilenameMismatchError(std::string expected, std::string offered)
    : Expected(std::move(expected)), Offered(std::move(offered)) {}

std::string XDCCFilenameMismatchError::Message() const {
  return fmt::format("xdcc_filename_mismatch: expected={} offered={}", core::Quote(Expected), core::Quote(Offered));
}

std::shared_ptr<const core::ErrorNode> XDCCFilenameMismatchError::Cause() const {
  return ErrXDCCFilenameMismatch.Shared();
}

// Gives "" both for an error of another type and for a mismatch whose offered name was blank, so
// an empty result does not tell the two apart.
std::string OfferedFilename(const core::Error& err) {
  const auto* e = core::As<XDCCFilenameMismatchError>(err);
  return e == nullptr ? std::string() : e->Offered;
}

namespace {

// Longer received lines end the exchange instead of growing without bound.
constexpr size_t kMaxIRCLine = 16 * 1024;

// Used when an option is zero or negative. The connect timeout is granted twice, to the dial and
// to the wait for the welcome: by default up to 15 s each, then up to 45 s for the offer.
constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(15);
constexpr core::Duration kDefaultOfferTimeout = std::chrono::seconds(45);
constexpr core::Duration kDefaultTransferDialTimeout = std::chrono::seconds(20);

// The nick between the leading ":" and the first "!" or blank; "" without prefix.
std::string_view LineSender(std::string_view line) {
  if (!line.starts_with(':')) {
    return {};
  }
  line.remove_prefix(1);
  // ":Bot!u@host PRIVMSG" gives "Bot"; with neither "!" nor blank the whole rest is kept. The view
  // points into line, which must outlive it.
  return line.substr(0, line.find_first_of("! "));
}

// What the sidecar of the job's partial file names besides the offer.
xdccPartMeta sidecarSource(const IRCAddress& server, const XDCCOptions& opts) {
  xdccPartMeta m;
  m.Host = server.Host;
  m.Port = server.Port;
  m.TLS = server.TLS;
  m.Channel = opts.Channel;
  m.Bot = opts.Bot;
  m.Pack = opts.Package;
  return m;
}

class ircSession {
 public:
  // Keeps a reference, so conn must outlive the session. Sends run under the job's context, so a
  // phase deadline does not apply to them.
  ircSession(netConn& conn, core::ContextPtr ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  core::Error Send(std::string_view line) { return conn_.WriteLine(ctx_, line); }

  // Reads the next trimmed line, answering PING on the way. Ends with
  // timeout_code when phase ends first.
  core::Result<std::string> Next(const core::ContextPtr& phase, const char* timeout_code) {
    for (;;) {
      // Checked before each read, so that a steady flow of PINGs cannot carry the loop past the
      // deadline.
      if (phase->Done()) {
        return core::Fail(timeout_code);
      }
      auto raw = conn_.ReadLine(phase, kMaxIRCLine);
      if (!raw) {
        // The phase ends with the job's context too, so a cancelled job also comes back as
        // timeout_code. Other read errors pass through unchanged.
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

 private:
  netConn& conn_;
  core::ContextPtr ctx_;
};

}  // namespace

DownloadOutcome DownloadXDCCToFile(const core::ContextPtr& ctx, std::string_view dest, int64_t limit_bps,
                                   const ProgressPtr& progress, XDCCOptions opts) {
  DownloadOutcome out;
  out.progress = progress;
  auto fail = [&](core::Error err) {
    out.err = std::move(err);
    return out;
  };

  opts.Nick = core::TrimSpace(opts.Nick);
  opts.Host = core::TrimSpace(opts.Host);
  opts.Network = core::TrimSpace(opts.Network);
  opts.Channel = core::TrimSpace(opts.Channel);
  opts.Bot = core::TrimSpace(opts.Bot);
  opts.Filename = core::TrimSpace(opts.Filename);
  if (opts.Nick.empty()) {
    opts.Nick = "loomcrest";
  }
  // Channel is joined only when no list was given; a list replaces it rather than adding to it.
  if (opts.PrerequisiteChannels.empty() && !opts.Channel.empty()) {
    opts.PrerequisiteChannels.push_back(opts.Channel);
  }
  if ((opts.Host.empty() && opts.Network.empty()) || opts.Bot.empty() || opts.Filename.empty() || opts.Package <= 0) {
    return fail(core::NewError("xdcc_missing_fields"));
  }
  if (opts.ConnectTimeout <= core::Duration::zero()) {
    opts.ConnectTimeout = kDefaultConnectTimeout;
  }
  if (opts.OfferTimeout <= core::Duration::zero()) {
    opts.OfferTimeout = kDefaultOfferTimeout;
  }
  if (opts.TransferDialTimeout <= core::Duration::zero()) {
    opts.TransferDialTimeout = kDefaultTransferDialTimeout;
  }
  auto clock = opts.Clock ? opts.Clock : core::RealClock();
  const std::string dest_path(dest);

  if (auto err = core::MkdirAll(core::path::Dir(dest_path))) {
    return fail(err);
  }
  auto server = resolveIRCAddress(opts.Host, opts.Port, opts.TLS, opts.Network);
  if (!server) {
    return fail(server.error());
  }
  core::Logf("IRC job: host={} port={} tls={} channel={} bot={} package={}", server->Host, server->Port, server->TLS,
             opts.Channel, opts.Bot, opts.Package);

  netConn conn;
  {
    auto [dial_ctx, cancel_dial] = core::WithTimeout(ctx, clock, opts.ConnectTimeout);
    core::Error err = conn.Dial(dial_ctx, server->Host, server->Port, server->TLS);
    cancel_dial();
    if (err) {
      // Only the dial's own deadline is reworded; when the job itself has ended, the error stays
      // as it is. An IPv6 host gets brackets to keep the port apart: "::1" and 6667 give
      // "[::1]:6667".
      if (!ctx->Done() && core::Is(err, core::ErrDeadlineExceeded)) {
        std::string addr = server->Host.find(':') != std::string::npos
                               ? fmt::format("[{}]:{}", server->Host, server->Port)
                               : fmt::format("{}:{}", server->Host, server->Port);
        return fail(core::Errorf("dial tcp {}: i/o timeout", addr));
      }
      return fail(err);
    }
  }

  ircSession irc(conn, ctx);
  std::string nick = opts.Nick;
  // NICK and USER belong to the registration phase: a stop while they are sent
  // ends it the same way as a stop while waiting for the welcome.
  for (const std::string& line : {"NICK " + nick, "USER " + nick + " 0 * :loomcrest"}) {
    if (auto err = irc.Send(line)) {
      return fail(ctx->Done() ? core::NewError("irc_handshake_timeout") : err);
    }
  }

  {
    auto [reg_ctx, cancel_reg] = core::WithTimeout(ctx, clock, opts.ConnectTimeout);
    for (;;) {
      auto line = irc.Next(reg_ctx, "irc_handshake_timeout");
      if (!line) {
        cancel_reg();
        return fail(line.error());
      }
      if (line->find(" 001 ") != std::string::npos) {
        break;
      }
      // Numeric 433 says the nick is taken. Each one adds an underscore to the last try
      // ("loomcrest_", then "loomcrest__"); the phase deadline bounds the retries.
      if (line->find(" 433 ") != std::string::npos) {
        nick += "_";
        (void)irc.Send("NICK " + nick);
      }
    }
    cancel_reg();
  }

  // Joins go out before the request, without waiting for replies, because a bot may serve only
  // members of its channel.
  for (const auto& ch : opts.PrerequisiteChannels) {
    std::string channel = core::TrimSpace(ch);
    if (channel.empty()) {
      continue;
    }
    core::Logf("Joining channel: {}", channel);
    (void)irc.Send("JOIN " + channel);
  }
  core::Logf("Requesting XDCC pack {}", opts.Package);
  (void)irc.Send(fmt::format("PRIVMSG {} :XDCC SEND {}", opts.Bot, opts.Package));

  dccOffer offer;
  {
    auto [offer_ctx, cancel_offer] = core::WithTimeout(ctx, clock, opts.OfferTimeout);
    for (;;) {
      auto line = irc.Next(offer_ctx, "xdcc_offer_timeout");
      if (!line) {
        cancel_offer();
        return fail(line.error());
      }
      // Both tests are needed: ordinary talk can mention DCC SEND, and another sender's offer must
      // not be taken.
      if (line->find("DCC SEND") == std::string::npos || !core::EqualFold(LineSender(*line), opts.Bot)) {
        continue;
      }
      auto parsed = parseDCCSendLine(*line);
      // A malformed offer is passed over, and the wait goes on until the offer deadline.
      if (parsed) {
        offer = std::move(*parsed);
        break;
      }
    }
    cancel_offer();
  }

  std::string offered = core::TrimSpace(offer.Filename);
  // The trimmed names must match exactly, letter case included. Progress is dropped because no
  // transfer began; OfferedFilename can later read the offered name from the typed error.
  if (offered != opts.Filename) {
    out.progress = nullptr;
    return fail(core::MakeError<XDCCFilenameMismatchError>(opts.Filename, offered));
  }

  ProgressPtr p = progress;
  // A caller's progress object is reused: an earlier start time survives, while the byte count
  // goes back to 0.
  if (p) {
    p->Expected.store(offer.Size);
    if (p->Start.load() == core::TimePoint{}) {
      p->Start.store(clock->Now());
    }
    p->Downloaded.store(0);
  } else {
    p = NewProgress(offer.Size, clock);
  }
  out.progress = p;

  auto res =
      dccDownload(ctx, offer, dest_path, p, opts.TransferDialTimeout, limit_bps, clock, sidecarSource(*server, opts));
  if (!res) {
    return fail(res.error());
  }
  out.result = std::move(*res);
  return out;
}

}  // namespace loomcrest::download
