// The DCC SEND transfer: connect to the offering bot, receive the file into
// D.part while acknowledging the running total, then move it to D.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/dcc_offer.h"
#include "internal/download/download.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"

namespace loomcrest::download {

// A transfer with no byte for this long ends with "dcc_stalled".
inline constexpr core::Duration kDCCStallTimeout = std::chrono::seconds(120);
// Bytes per read, written and acknowledged as one chunk.
inline constexpr size_t kDCCBufferSize = 32768;

// The acknowledgement of total bytes received: total modulo 2^32, big-endian.
std::array<unsigned char, 4> dccAck(int64_t total);

// Receives the offered file into dest (through dest + ".part", locked, always
// from byte 0, with an XDCC sidecar made of source plus the offer). The
// transfer ends when the sender closes the connection. When the offer named a
// size above 0, fewer bytes end with "dcc_incomplete" and more with
// "dcc_oversize" (the excess is never written); D.part then stays and nothing
// is renamed. limit_bps <= 0 means unlimited. clock may be null.
core::Result<Result> dccDownload(const core::ContextPtr& ctx, const dccOffer& offer, const std::string& dest,
                                 const ProgressPtr& progress, core::Duration connect_timeout, int64_t limit_bps,
                                 const std::shared_ptr<core::Clock>& clock, xdccPartMeta source);

}  // namespace loomcrest::download
