#include "internal/download/xdcc/xdcc.h"

#include <fmt/format.h>

#include "internal/core/file.h"
#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/core/path.h"
#include "internal/download/checksum.h"
#include "internal/download/instruction.h"
#include "internal/download/xdcc/dcc.h"
#include "internal/download/xdcc/dcc_offer.h"
#include "internal/download/xdcc/irc_session.h"
#include "internal/download/xdcc/xdcc_conn.h"
#include "internal/download/xdcc/xdcc_resume.h"
#include "internal/download/xdcc/xdcc_wait.h"

namespace loomcrest::download {

XDCCFilenameMismatchError::XDCCFilenameMismatchError(std::string expected, std::string offered)
    : Expected(std::move(expected)), Offered(std::move(offered)) {}

std::string XDCCFilenameMismatchError::Message() const {
  return fmt::format("xdcc_filename_mismatch: expected={} offered={}", core::Quote(Expected), core::Quote(Offered));
}

std::shared_ptr<const core::ErrorNode> XDCCFilenameMismatchError::Cause() const {
  return ErrXDCCFilenameMismatch.Shared();
}

std::string OfferedFilename(const core::Error& err) {
  const auto* e = core::As<XDCCFilenameMismatchError>(err);
  return e == nullptr ? std::string() : e->Offered;
}

namespace {

constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(15);
constexpr core::Duration kDefaultOfferTimeout = std::chrono::seconds(45);
constexpr core::Duration kDefaultTransferDialTimeout = std::chrono::seconds(20);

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

// Trims the texts and applies the defaults; "xdcc_missing_fields" when the
// job cannot name a bot, a file, a pack and a server.
core::Error normalizeOptions(XDCCOptions& opts) {
  opts.Nick = core::TrimSpace(opts.Nick);
  opts.Host = core::TrimSpace(opts.Host);
  opts.Network = core::TrimSpace(opts.Network);
  opts.Channel = core::TrimSpace(opts.Channel);
  opts.Bot = core::TrimSpace(opts.Bot);
  opts.Filename = core::TrimSpace(opts.Filename);
  if (opts.Nick.empty()) {
    opts.Nick = "loomcrest";
  }
  if (opts.PrerequisiteChannels.empty() && !opts.Channel.empty()) {
    opts.PrerequisiteChannels.push_back(opts.Channel);
  }
  if ((opts.Host.empty() && opts.Network.empty()) || opts.Bot.empty() || opts.Filename.empty() || opts.Package <= 0) {
    return core::NewError("xdcc_missing_fields");
  }
  for (auto [d, fallback] :
       {std::pair{&opts.ConnectTimeout, kDefaultConnectTimeout}, std::pair{&opts.OfferTimeout, kDefaultOfferTimeout},
        std::pair{&opts.TransferDialTimeout, kDefaultTransferDialTimeout}}) {
    if (*d <= core::Duration::zero()) {
      *d = fallback;
    }
  }
  if (!opts.Clock) {
    opts.Clock = core::RealClock();
  }
  return {};
}

// Connects to the IRC server within timeout; running out of it reads as an
// i/o timeout of the address.
core::Error dialServer(const core::ContextPtr& ctx, const XDCCOptions& opts, netConn& conn, const IRCAddress& server) {
  auto [dial_ctx, cancel_dial] = core::WithTimeout(ctx, opts.Clock, opts.ConnectTimeout);
  core::Error err = conn.Dial(dial_ctx, server.Host, server.Port, server.TLS);
  cancel_dial();
  if (err && !ctx->Done() && core::Is(err, core::ErrDeadlineExceeded)) {
    return core::Errorf("dial tcp {}: i/o timeout", core::JoinHostPort(server.Host, server.Port));
  }
  return err;
}

// Sends NICK and USER and waits for the welcome, taking another nick on 433.
core::Error registerNick(const core::ContextPtr& ctx, const XDCCOptions& opts, ircSession& irc) {
  std::string nick = opts.Nick;
  // NICK and USER belong to the registration phase: a stop while they are sent
  // ends it the same way as a stop while waiting for the welcome.
  for (const std::string& line : {"NICK " + nick, "USER " + nick + " 0 * :loomcrest"}) {
    if (auto err = irc.Send(line)) {
      return ctx->Done() ? core::NewError("irc_handshake_timeout") : err;
    }
  }
  auto [reg_ctx, cancel_reg] = core::WithTimeout(ctx, opts.Clock, opts.ConnectTimeout);
  core::Error err;
  for (;;) {
    auto line = irc.Next(reg_ctx, "irc_handshake_timeout");
    if (!line) {
      err = line.error();
      break;
    }
    if (line->find(" 001 ") != std::string::npos) {
      break;
    }
    if (line->find(" 433 ") != std::string::npos) {
      nick += "_";
      (void)irc.Send("NICK " + nick);
    }
  }
  cancel_reg();
  return err;
}

// Joins the channels and asks the bot for the pack.
void requestPack(const XDCCOptions& opts, ircSession& irc) {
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
}

// What the file on offer must hash to: the instruction's SHA-256, and the
// CRC32 of the offered name when the instruction asks for that check.
FileCheck offerCheck(const XDCCOptions& opts, std::string_view offered) {
  FileCheck check{opts.Sha256, std::nullopt};
  if (opts.VerifyCRC32) {
    check.CRC32 = PackNameCRC32(offered);
    if (!check.CRC32) {
      core::Logf("XDCC pack {} names no CRC32; not checked", core::Quote(offered));
    }
  }
  return check;
}

// Receives the offer into dest, going on from the partial file when the bot
// accepts that. A partial file as long as the offer is the finished file.
core::Result<Result> fetchOffer(const core::ContextPtr& ctx, const XDCCOptions& opts, ircSession& irc,
                                const dccOffer& offer, const std::string& dest, const ProgressPtr& progress,
                                const BandwidthBudgetPtr& budget, const xdccPartMeta& source) {
  fileHasher hasher(offerCheck(opts, core::TrimSpace(offer.Filename)));
  auto part = PartFile::Open(ctx, opts.Clock, dest);
  if (!part) {
    return core::Fail(part.error());
  }
  auto start = negotiateDCCStart(ctx, opts.Clock, irc, **part, offer, source);
  if (!start) {
    (*part)->DropIfEmpty();
    return core::Fail(start.error());
  }
  progress->Downloaded.store(start->From);
  if (start->From > 0 && start->From == offer.Size) {
    std::string sha;
    if (hasher.Active()) {
      if (auto err = hasher.HashFrom(**part)) {
        return core::Fail(err);
      }
      auto verified = checkBeforeCommit(hasher, **part);
      if (!verified) {
        return core::Fail(verified.error());
      }
      sha = std::move(*verified);
    }
    if (auto err = (*part)->Commit()) {
      return core::Fail(err);
    }
    return Result{dest, offer.Size, std::move(sha)};
  }
  return dccReceive(ctx, offer, **part, *start, progress, opts.TransferDialTimeout, budget, opts.Clock, &hasher,
                    opts.Proxy);
}

}  // namespace

DownloadOutcome DownloadXDCCToFile(const core::ContextPtr& ctx, std::string_view dest, const BandwidthBudgetPtr& budget,
                                   const ProgressPtr& progress, XDCCOptions opts) {
  DownloadOutcome out;
  out.progress = progress;
  auto fail = [&](core::Error err) {
    out.err = std::move(err);
    return out;
  };

  if (auto err = normalizeOptions(opts)) {
    return fail(err);
  }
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

  netConn conn(opts.Proxy, opts.Clock);
  if (auto err = dialServer(ctx, opts, conn, *server)) {
    return fail(err);
  }
  ircSession irc(conn, ctx);
  if (auto err = registerNick(ctx, opts, irc)) {
    return fail(err);
  }
  requestPack(opts, irc);
  auto offer = awaitOffer(ctx, opts, irc, progress.get());
  if (!offer) {
    return fail(offer.error());
  }
  std::string offered = core::TrimSpace(offer->Filename);
  if (offered != opts.Filename) {
    out.progress = nullptr;
    return fail(core::MakeError<XDCCFilenameMismatchError>(opts.Filename, offered));
  }

  out.progress = RestartProgress(progress, opts.ExpectedSize > 0 ? opts.ExpectedSize : offer->Size, opts.Clock);
  auto res = fetchOffer(ctx, opts, irc, *offer, dest_path, out.progress, budget, sidecarSource(*server, opts));
  if (!res) {
    return fail(res.error());
  }
  out.result = std::move(*res);
  return out;
}

}  // namespace loomcrest::download
