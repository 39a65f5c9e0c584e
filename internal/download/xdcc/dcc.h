// The DCC SEND transfer: connect to the offering bot, receive the file into
// D.part while acknowledging the running total, then move it to D.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/proxy.h"
#include "internal/download/bandwidth.h"
#include "internal/download/checksum.h"
#include "internal/download/http/download.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/dcc_offer.h"

namespace loomcrest::download {

// A transfer with no byte for this long ends with "dcc_stalled".
inline constexpr core::Duration kDCCStallTimeout = std::chrono::seconds(120);
// Bytes per read, written and acknowledged as one chunk.
inline constexpr size_t kDCCBufferSize = 32768;

// The acknowledgement of total bytes received: total modulo 2^32, big-endian.
std::array<unsigned char, 4> dccAck(int64_t total);

// The sidecar of a transfer of offer: source (server, channel, bot, pack)
// plus the offered name and size, created at now.
xdccPartMeta dccSidecar(xdccPartMeta source, const dccOffer& offer, core::TimePoint now);

// Where a transfer into D.part begins.
struct dccStart {
  // Bytes of D.part kept (the sender was asked to go on from there); 0
  // truncates D.part once the sender is connected.
  int64_t From = 0;
  // Written after truncating; none leaves D.part without a sidecar, so its
  // bytes are never resumed.
  std::optional<xdccPartMeta> Sidecar;
};

// Connects to the sender of offer and receives into part from start.From on,
// acknowledging the running total including the kept bytes. The transfer ends
// when the sender closes the connection. When the offer named a size above 0,
// fewer bytes end with "dcc_incomplete" and more with "dcc_oversize" (the
// excess is never written); D.part then stays and nothing is renamed. A failed
// connect leaves D.part as it was (an empty one is deleted). The bytes are
// read through a share of budget (null: unlimited). An active hasher hashes
// the kept bytes and then every chunk as written, and is verified before the
// rename (see checkBeforeCommit). The connection to the sender takes the
// route of proxy (null: direct); a passive offer (port 0), which needs a
// connection from the sender, fails with ErrProxyRequired under "proxy only".
core::Result<Result> dccReceive(const core::ContextPtr& ctx, const dccOffer& offer, PartFile& part,
                                const dccStart& start, const ProgressPtr& progress, core::Duration connect_timeout,
                                const BandwidthBudgetPtr& budget, const std::shared_ptr<core::Clock>& clock,
                                fileHasher* hasher = nullptr, const core::ProxyPolicyPtr& proxy = nullptr);

}  // namespace loomcrest::download
