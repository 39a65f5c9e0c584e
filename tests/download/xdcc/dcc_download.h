// A whole DCC transfer into a fresh partial file, for the transfer tests and
// the transfer benchmark.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/download/bandwidth.h"
#include "internal/download/checksum.h"
#include "internal/download/partfile.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/dcc.h"

namespace loomcrest::download {

// Receives the offered file into dest (through dest + ".part", locked, always
// from byte 0, with the sidecar dccSidecar(source, offer)); see dccReceive.
// clock and hasher may be null.
inline core::Result<Result> dccDownload(const core::ContextPtr& ctx, const dccOffer& offer, const std::string& dest,
                                        const ProgressPtr& progress, core::Duration connect_timeout,
                                        const BandwidthBudgetPtr& budget, const std::shared_ptr<core::Clock>& clock_in,
                                        xdccPartMeta source, fileHasher* hasher = nullptr) {
  auto clock = clock_in ? clock_in : core::RealClock();
  auto part = PartFile::Open(ctx, clock, dest);
  if (!part) {
    return core::Fail(part.error());
  }
  const dccStart start{.From = 0, .Sidecar = dccSidecar(std::move(source), offer, clock->Now())};
  return dccReceive(ctx, offer, **part, start, progress, connect_timeout, budget, clock, hasher);
}

}  // namespace loomcrest::download
