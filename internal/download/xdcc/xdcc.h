// XDCC over IRC: one short IRC exchange that asks a bot for one pack and
// receives the offered file over a DCC SEND connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/proxy.h"
#include "internal/download/bandwidth.h"
#include "internal/download/errors.h"
#include "internal/download/http/download.h"
#include "internal/download/instruction.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/xdcc_limits.h"

namespace loomcrest::download {

// The job's validated XDCC parameters (server, channels, bot, pack, the file
// name the bot must offer) and the exchange's own settings.
struct XDCCOptions : IRCInstruction {
  int64_t ExpectedSize = 0;               // the instruction's size for progress; <= 0: the offer's
  std::string Sha256;                     // the file's SHA-256 in lower-case hex; empty: not checked
  std::string Nick;                       // trimmed; empty means "loomcrest"
  core::Duration ConnectTimeout{0};       // connect (TCP+TLS) and, separately, registration; <= 0: 15 s
  core::Duration OfferTimeout{0};         // wait for the offer after the request; <= 0: 45 s
  core::Duration TransferDialTimeout{0};  // connect to the bot; <= 0: 20 s
  // Once the bot says it queued the request, the wait for the offer may last
  // this long from then on; <= 0: OfferTimeout stays the limit.
  core::Duration QueueWait = kDefaultXDCCQueueWait;
  // Time source for the phase deadlines, the transfer's stall limit and the
  // bandwidth limiter; null means the real clock.
  std::shared_ptr<core::Clock> Clock;
  // The route of the IRC and DCC connections; null connects directly.
  core::ProxyPolicyPtr Proxy;
};

// "xdcc_filename_mismatch: expected=%q offered=%q"; unwraps to ErrXDCCFilenameMismatch.
class XDCCFilenameMismatchError final : public core::ErrorNode {
 public:
  XDCCFilenameMismatchError(std::string expected, std::string offered);
  [[nodiscard]] std::string Message() const override;
  [[nodiscard]] std::shared_ptr<const ErrorNode> Cause() const override;

  std::string Expected;
  std::string Offered;
};

// The Offered name of the first XDCCFilenameMismatchError in err's chain, or "".
std::string OfferedFilename(const core::Error& err);

// Fetches pack opts.Package from opts.Bot into dest (through dest.part; a
// partial file of the same offer is continued when the bot accepts DCC RESUME).
// A bot that queues the request is waited for (see QueueWait); one that
// refuses it ends the call with ErrXDCCRefused and the bot's text.
// The transfer reads through a share of budget (null: unlimited); progress
// may be null (a new one is made).
// With opts.Sha256, or opts.VerifyCRC32 and a CRC32 in the offered name, the
// file is verified before the rename: a mismatch ends the call with a
// ChecksumMismatchError and leaves no partial file.
// On success the outcome holds the result and the progress record; on a
// filename mismatch it holds neither; on other errors the progress record
// passed in (or the transfer's).
DownloadOutcome DownloadXDCCToFile(const core::ContextPtr& ctx, std::string_view dest, const BandwidthBudgetPtr& budget,
                                   const ProgressPtr& progress, XDCCOptions opts);

}  // namespace loomcrest::download
