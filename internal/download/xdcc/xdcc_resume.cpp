/*
 * Decides whether a transfer appends to the partial file or starts over. The file's size and
 * sidecar are first held against the offer; only when nothing there speaks against it does the
 * request go to the bot, and its answer is awaited under a time limit of its own. The start is
 * other than zero only when the bot accepted exactly the size on disk. Doubts about the partial
 * file lead to a start from zero, while failures to read its size or the connection are returned
 * as errors.
 */
#include "internal/download/xdcc/xdcc_resume.h"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/log.h"

namespace loomcrest::download {
namespace {

// Why part's size bytes cannot go on into offer; "" when they can.
std::string resumeRefusal(const PartFile& part, int64_t size, const dccOffer& offer, const xdccPartMeta& source) {
  auto meta = ReadXDCCPartMeta(part.Meta());
  if (!meta) {
    return "no usable sidecar";
  }
  if (!core::EqualFold(meta->Host, source.Host) || !core::EqualFold(meta->Bot, source.Bot) ||
      meta->Pack != source.Pack || meta->OfferedName != offer.Filename || meta->OfferedSize != offer.Size) {
    return "the sidecar names another offer";
  }
  // Any held byte would fail the next check against a size of 0 too; testing here gives the log
  // the real reason.
  if (offer.Size <= 0) {
    return "the offer names no size";
  }
  // Equal sizes pass: with 700 bytes held of an offer of 700, the bot is asked to resume at 700.
  if (size > offer.Size) {
    return "the partial file is longer than the offer";
  }
  return {};
}

// The position the bot accepts for offer's port; nullopt when phase ends first.
core::Result<std::optional<int64_t>> readAccept(const core::ContextPtr& ctx, const core::ContextPtr& phase,
                                                ircSession& irc, const dccOffer& offer, const std::string& bot) {
  for (;;) {
    auto line = irc.Next(phase, "dcc_accept_timeout");
    if (!line) {
      // ctx is asked before phase, which is derived from it: the other way round, a stopped job
      // would look like a silent bot and start from zero.
      if (ctx->Done()) {
        return core::Fail(ctx->Err());
      }
      if (phase->Done()) {
        return std::optional<int64_t>();
      }
      return core::Fail(line.error());
    }
    // Only the bot's answer for this offer's port counts.
    if (line->find("DCC ACCEPT") == std::string::npos || !core::EqualFold(ircLineSender(*line), bot)) {
      continue;
    }
    // An answer for another port is dropped and reading goes on; such lines do not lengthen the
    // wait, since phase keeps its deadline.
    auto accept = parseDCCAcceptLine(*line);
    if (accept && accept->Port == offer.Port) {
      return std::optional<int64_t>(accept->Position);
    }
  }
}

core::Result<std::optional<int64_t>> awaitAccept(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock,
                                                 ircSession& irc, const dccOffer& offer, const std::string& bot) {
  auto [phase, cancel_phase] = core::WithTimeout(ctx, clock, kDCCAcceptTimeout);
  auto accepted = readAccept(ctx, phase, irc, offer, bot);
  cancel_phase();
  return accepted;
}

}  // namespace

core::Result<dccStart> negotiateDCCStart(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock,
                                         ircSession& irc, const PartFile& part, const dccOffer& offer,
                                         const xdccPartMeta& source) {
  const dccStart fresh{.From = 0, .Sidecar = dccSidecar(source, offer, clock->Now())};
  auto size = part.Size();
  if (!size) {
    return core::Fail(size.error());
  }
  if (*size == 0) {
    return fresh;
  }
  auto from_zero = [&](const std::string& why) {
    core::Logf("Not resuming XDCC pack {}: {}; starting from zero", source.Pack, why);
  };
  if (std::string why = resumeRefusal(part, *size, offer, source); !why.empty()) {
    from_zero(why);
    return fresh;
  }
  (void)irc.Send(fmt::format("PRIVMSG {} :{}", source.Bot, dccResumeMessage(offer, *size)));
  // The send's result is not used: what happens next rests on this wait alone.
  auto accepted = awaitAccept(ctx, clock, irc, offer, source.Bot);
  if (!accepted) {
    return core::Fail(accepted.error());
  }
  if (!*accepted) {
    from_zero(fmt::format("no DCC ACCEPT within {}", core::FormatDuration(kDCCAcceptTimeout)));
    return fresh;
  }
  if (**accepted != *size) {
    from_zero(fmt::format("DCC ACCEPT at {} bytes, asked for {}", **accepted, *size));
    // The bot now sends from where it said, so these bytes get no sidecar:
    // they are never resumed.
    return dccStart{.From = 0, .Sidecar = std::nullopt};
  }
  core::Logf("Resuming XDCC pack {} at {} bytes", source.Pack, *size);
  // The sidecar on disk already matched this offer in resumeRefusal, so no new one is returned.
  return dccStart{.From = *size, .Sidecar = std::nullopt};
}

}  // namespace loomcrest::download
