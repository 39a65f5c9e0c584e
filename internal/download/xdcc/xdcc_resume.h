// Continuing an interrupted XDCC transfer: when D.part holds the first bytes
// of the very file on offer, the bot is asked with DCC RESUME to send only the
// rest, and the transfer appends once the bot answers with DCC ACCEPT.
#pragma once

#include <chrono>
#include <memory>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/partfile.h"
#include "internal/download/xdcc/dcc.h"
#include "internal/download/xdcc/dcc_offer.h"
#include "internal/download/xdcc/irc_session.h"

namespace loomcrest::download {

// How long the bot has to answer DCC RESUME.
inline constexpr core::Duration kDCCAcceptTimeout = std::chrono::seconds(30);

// Where the transfer of offer into part begins. When part holds bytes, its
// sidecar names source's host, bot and pack with the offer's name and size,
// and the offer is not shorter, sends DCC RESUME at part's size to source.Bot
// and waits (on clock) up to kDCCAcceptTimeout for the bot's DCC ACCEPT of the
// offer's port: at the same position the start keeps part's bytes. Otherwise
// the start is from zero, after one log line saying why when part held bytes.
// The job's cancellation ends the wait with ctx's error.
core::Result<dccStart> negotiateDCCStart(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock,
                                         ircSession& irc, const PartFile& part, const dccOffer& offer,
                                         const xdccPartMeta& source);

}  // namespace loomcrest::download
