// The wait for the bot's DCC SEND offer after a pack request. What the bot
// says meanwhile counts: a queue notice extends the wait up to the options'
// QueueWait, a refusal ends it at once. Leaving a queue without the offer
// (stop, queue limit) first asks the bot with XDCC REMOVE to drop us.
#pragma once

#include <chrono>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/dcc_offer.h"
#include "internal/download/xdcc/irc_session.h"
#include "internal/download/xdcc/xdcc.h"

namespace loomcrest::download {

// How long leaving a queue may take: the XDCC REMOVE line and the close.
inline constexpr core::Duration kLeaveQueueWithin = std::chrono::milliseconds(50);

// The first parsable DCC SEND from opts.Bot. Ends with "xdcc_offer_timeout"
// after opts.OfferTimeout (also when ctx is cancelled), with
// "xdcc_queue_timeout" when the queue wait runs out and with ErrXDCCRefused
// when the bot refuses. While queued, progress (may be null) holds the place.
core::Result<dccOffer> awaitOffer(const core::ContextPtr& ctx, const XDCCOptions& opts, ircSession& irc,
                                  Progress* progress);

}  // namespace loomcrest::download
