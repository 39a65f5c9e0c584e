/*
 * Reads the bot's lines one at a time until an offer, a refusal or the end of the wait. Reads run
 * under a phase context with a deadline, which the first queue notice may replace with a later
 * one. When reading fails, the state kept so far decides whether a queued request is withdrawn and
 * which error the caller sees.
 */
#include "internal/download/xdcc/xdcc_wait.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/download/errors.h"
#include "internal/download/xdcc/bot_reply.h"

namespace loomcrest::download {
namespace {

class offerWaiter {
 public:
  offerWaiter(const core::ContextPtr& ctx, const XDCCOptions& opts, ircSession& irc, Progress* progress)
      : ctx_(ctx), opts_(opts), irc_(irc), progress_(progress) {}

  core::Result<dccOffer> Run() {
    deadline_ = opts_.Clock->Now() + opts_.OfferTimeout;
    NewPhase();
    auto result = Wait();
    // Only after Wait has returned: Ended asks whether the phase is done, and cancelling earlier
    // would make a lost connection look like a timeout.
    cancel_phase_();
    SetPlace(kNotQueued);
    return result;
  }

 private:
  core::Result<dccOffer> Wait() {
    for (;;) {
      auto line = irc_.Next(phase_, "xdcc_offer_timeout");
      if (!line) {
        return core::Fail(Ended(line.error()));
      }
      // Only the bot's own offer is taken; a DCC SEND from another sender is passed over.
      if (line->find("DCC SEND") != std::string::npos && core::EqualFold(ircLineSender(*line), opts_.Bot)) {
        if (auto offer = parseDCCSendLine(*line)) {
          return std::move(*offer);
        }
      }
      // Plain text only: a malformed offer is CTCP and skipped here.
      auto text = privateTextFrom(*line, opts_.Bot);
      if (!text) {
        continue;
      }
      const botReply reply = classifyBotReply(*text);
      // A refusal returns without going through Ended, so no XDCC REMOVE follows even after a
      // queue notice.
      if (reply.Kind == botReplyKind::refused) {
        return core::Fail(core::WrapError("xdcc_refused: " + cleanBotText(*text), ErrXDCCRefused));
      }
      if (reply.Kind == botReplyKind::queued) {
        Queued(reply.Position, *text);
      }
    }
  }

  // Logs the queue notice when it is the first or moves us, and extends the
  // wait once, from the first notice on.
  void Queued(int64_t place, std::string_view text) {
    // Places 5, 5, 4 in a row give two log lines, for the first and the last.
    if (!queued_ || place != place_) {
      core::Logf("XDCC pack {} queued by {}: {}", opts_.Package, opts_.Bot, core::Quote(cleanBotText(text)));
    }
    const bool first = !queued_;
    queued_ = true;
    place_ = place;
    SetPlace(place);
    // Counted from the first notice, and never shortening the wait: with an offer timeout of 120 s
    // and a notice at 10 s, a queue wait of 60 s would end at 70 s, so the deadline stays at 120
    // s.
    if (first && opts_.QueueWait > core::Duration::zero()) {
      const core::TimePoint until = opts_.Clock->Now() + opts_.QueueWait;
      if (until > deadline_) {
        deadline_ = until;
        // NewPhase overwrites the cancel function, so the old phase is cancelled while it can
        // still be reached. Wait picks up the new one at its next read.
        cancel_phase_();
        NewPhase();
      }
    }
  }

  // The wait ended without an offer. A queued request is taken back unless
  // the connection itself failed.
  core::Error Ended(const core::Error& err) {
    // A phase that is not done means the error came from the connection, which then cannot carry a
    // farewell.
    if (!queued_ || !phase_->Done()) {
      return err;
    }
    const bool stopped = ctx_->Done();
    const std::string why = stopped ? std::string("the job was stopped")
                                    : fmt::format("waited {} in the queue", core::FormatDuration(opts_.QueueWait));
    // Farewell gets the clock and a limit of its own, as the phase has already ended here.
    core::Logf("Leaving the queue of {} for XDCC pack {} ({}): sending XDCC REMOVE", opts_.Bot, opts_.Package, why);
    (void)irc_.Farewell(fmt::format("PRIVMSG {} :XDCC REMOVE", opts_.Bot), opts_.Clock, kLeaveQueueWithin);
    return stopped ? err : core::NewError("xdcc_queue_timeout");
  }

  void NewPhase() { std::tie(phase_, cancel_phase_) = core::WithDeadline(ctx_, opts_.Clock, deadline_); }

  void SetPlace(int64_t place) {
    if (progress_ != nullptr) {
      progress_->QueuePosition.store(place);
    }
  }

  // References, not copies: the waiter lives within one awaitOffer call, whose arguments outlast
  // it.
  const core::ContextPtr& ctx_;
  const XDCCOptions& opts_;
  ircSession& irc_;
  Progress* progress_;
  core::TimePoint deadline_{};
  core::ContextPtr phase_;
  std::function<void()> cancel_phase_;
  bool queued_ = false;
  int64_t place_ = kNotQueued;
};

}  // namespace

core::Result<dccOffer> awaitOffer(const core::ContextPtr& ctx, const XDCCOptions& opts, ircSession& irc,
                                  Progress* progress) {
  offerWaiter waiter(ctx, opts, irc, progress);
  return waiter.Run();
}

}  // namespace loomcrest::download
