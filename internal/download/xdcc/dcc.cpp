/*
 * Moves one file from a DCC sender to disk. dccReceive dials, places the part file, seeds the
 * hasher with the kept bytes, lets receive pump chunks until the sender closes, checks length and
 * hash, and commits last, so a failed check prevents the commit. Reads pass from the connection
 * through connReader and the bandwidth share. stallWatch works from the clock's timer and cancels
 * the transfer's own context, which is how a silent sender is cut off.
 */
#include "internal/download/xdcc/dcc.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/core/scope_exit.h"
#include "internal/core/timefmt.h"
#include "internal/download/bandwidth.h"
#include "internal/download/partfile.h"
#include "internal/download/reader.h"
#include "internal/download/xdcc/xdcc_conn.h"

namespace loomcrest::download {
namespace {

// Reads from the connection; the end of the stream reads as 0 bytes.
class connReader final : public Reader {
 public:
  connReader(netConn& conn, core::ContextPtr ctx) : conn_(&conn), ctx_(std::move(ctx)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = conn_->ReadSome(ctx_, buf);
    if (!n) {
      // A close by the sender is the normal end of a DCC transfer, so it becomes the 0 that Reader
      // defines as end of data. Whether enough bytes came is decided in dccReceive.
      if (n.error() == ErrConnEOF) {
        return 0;
      }
      return core::Fail(n.error());
    }
    return *n;
  }

 private:
  netConn* conn_;
  core::ContextPtr ctx_;
};

// Calls on_stall once when Touch has not been called for `limit`. The timer
// callback holds only a weak reference, so the watch may go away at any time.
class stallWatch {
 public:
  stallWatch(std::shared_ptr<core::Clock> clock, core::Duration limit, std::function<void()> on_stall)
      : s_(std::make_shared<State>()) {
    s_->clock = std::move(clock);
    s_->limit = limit;
    s_->on_stall = std::move(on_stall);
    s_->last.store(s_->clock->Now());
    std::lock_guard lock(s_->mu);
    Arm(s_, limit);
  }
  ~stallWatch() {
    // Declared outside the lock's scope, so the timer is destroyed after mu is released and a Fire
    // waiting for mu can go on, see stopped and return.
    std::unique_ptr<core::Timer> t;
    {
      std::lock_guard lock(s_->mu);
      s_->stopped = true;
      t = std::move(s_->timer);
    }
  }
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  // Just records the time, without re-arming the timer for each chunk; Fire works out the
  // remaining wait.
  void Touch() { s_->last.store(s_->clock->Now(), std::memory_order_relaxed); }
  [[nodiscard]] bool Stalled() const { return s_->stalled.load(); }

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<core::Clock> clock;
    core::Duration limit{};
    std::function<void()> on_stall;
    std::atomic<core::TimePoint> last{};
    std::atomic<bool> stalled{false};
    bool stopped = false;
    std::unique_ptr<core::Timer> timer;
  };

  // Called with s->mu held.
  static void Arm(const std::shared_ptr<State>& s, core::Duration d) {
    // State owns the timer, so a strong reference in the callback would form a cycle.
    std::weak_ptr<State> weak = s;
    s->timer = s->clock->AfterFunc(d, [weak] { Fire(weak); });
  }

  static void Fire(const std::weak_ptr<State>& weak) {
    auto s = weak.lock();
    if (!s) {
      return;
    }
    std::unique_ptr<core::Timer> old;
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) {
        return;
      }
      auto idle = s->clock->Now() - s->last.load(std::memory_order_relaxed);
      // Bytes came since arming, so wait only for the rest. With a 120 s limit and the last byte
      // at 100 s, the timer fires at 120 s, sees 20 s idle and re-arms for 100 s, which ends at
      // 220 s.
      if (idle < s->limit) {
        old = std::move(s->timer);
        Arm(s, s->limit - idle);
        return;
      }
      // Set before on_stall cancels the transfer, so the woken receiver already finds Stalled
      // true. The callback itself runs without mu.
      s->stalled.store(true);
    }
    s->on_stall();
  }

  std::shared_ptr<State> s_;
};

}  // namespace

// The count wraps at 4 GiB: 5 GiB is 0x140000000, of which the low 32 bits remain, giving {0x40,
// 0, 0, 0}.
std::array<unsigned char, 4> dccAck(int64_t total) {
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(total));
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}

namespace {

core::Error dialSender(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock, netConn& conn,
                       const dccOffer& offer, core::Duration connect_timeout) {
  std::string ip = offer.IPText();
  if (ip.empty()) {
    return core::Errorf("dial tcp :{}: the offer names no IPv4 address", offer.Port);
  }
  auto [dial_ctx, cancel_dial] = core::WithTimeout(ctx, clock, connect_timeout);
  core::Error err = conn.Dial(dial_ctx, ip, offer.Port, false);
  cancel_dial();
  // Only the connect timeout is reworded; the end of the job's own context keeps its error.
  if (err && !ctx->Done() && core::Is(err, core::ErrDeadlineExceeded)) {
    return core::Errorf("dial tcp {}:{}: i/o timeout", ip, offer.Port);
  }
  return err;
}

// Reads until the sender closes, writing and acknowledging every chunk;
// returns the running total, which starts at `from`.
core::Result<int64_t> receive(const core::ContextPtr& ctx, const std::shared_ptr<core::Clock>& clock, netConn& conn,
                              const dccOffer& offer, PartFile& file, const ProgressPtr& progress,
                              const BandwidthBudgetPtr& budget, int64_t from, fileHasher* hasher) {
  // The transfer's own context also ends when no byte arrives for too long.
  auto [xfer_ctx, cancel_xfer] = core::WithCancel(ctx);
  core::ScopeExit cancel_on_exit(cancel_xfer);
  stallWatch watch(clock, kDCCStallTimeout, cancel_xfer);

  std::vector<char> buf(kDCCBufferSize);
  connReader raw(conn, xfer_ctx);
  BandwidthShare share(budget);
  BudgetReader src(xfer_ctx, raw, share);
  // Finds the cause to report. A stall cancels xfer_ctx and would otherwise look like a plain
  // cancellation, so it is tested first; then comes the job's own end, then the error at hand.
  auto ended = [&](const core::Error& err) -> core::Error {
    if (watch.Stalled()) {
      return core::NewError("dcc_stalled");
    }
    return ctx->Done() ? ctx->Err() : err;
  };

  int64_t total = from;
  for (;;) {
    if (xfer_ctx->Done()) {
      return core::Fail(ended(xfer_ctx->Err()));
    }
    auto n = src.Read(buf);
    if (!n) {
      return core::Fail(ended(n.error()));
    }
    if (*n == 0) {
      return total;
    }
    watch.Touch();
    // The whole chunk is refused, even the part that would fit: size 1000, total 990 and 20 new
    // bytes give 1010. Size 0 sets no limit.
    if (offer.Size > 0 && total + static_cast<int64_t>(*n) > offer.Size) {
      return core::Fail("dcc_oversize");  // never more than the offer
    }
    if (auto err = file.Write(std::span<const char>(buf.data(), *n))) {
      return core::Fail(err);
    }
    if (hasher != nullptr) {
      hasher->Update(std::span<const char>(buf.data(), *n));
    }
    // Counted and acknowledged after the write, so an acknowledgement does not cover bytes whose
    // write failed.
    total += static_cast<int64_t>(*n);
    progress->Downloaded.store(total);
    progress->Received.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    conn.QueueWord(dccAck(total));
  }
}

// Positions D.part where the transfer begins: truncated (with a new sidecar)
// or at its end, which must be start.From.
core::Error prepareStart(PartFile& part, const dccStart& start) {
  if (start.From == 0) {
    if (auto err = part.Reset()) {
      return err;
    }
    if (start.Sidecar) {
      (void)part.WriteMeta(EncodeXDCCPartMeta(*start.Sidecar));
    }
    return {};
  }
  auto size = part.Size();
  if (!size) {
    return size.error();
  }
  // The sender goes on from start.From, so a part file of any other length would end up with a gap
  // or an overlap.
  if (*size != start.From) {
    return core::Errorf("dcc resume: {} holds {} bytes, not {}", part.Part(), *size, start.From);
  }
  return part.SeekEnd();
}

}  // namespace

xdccPartMeta dccSidecar(xdccPartMeta source, const dccOffer& offer, core::TimePoint now) {
  source.OfferedName = offer.Filename;
  source.OfferedSize = offer.Size;
  source.CreatedAt = core::FormatRFC3339(core::Time::UTC(now));
  return source;
}

core::Result<Result> dccReceive(const core::ContextPtr& ctx, const dccOffer& offer, PartFile& part,
                                const dccStart& start, const ProgressPtr& progress, core::Duration connect_timeout,
                                const BandwidthBudgetPtr& budget, const std::shared_ptr<core::Clock>& clock,
                                fileHasher* hasher, const core::ProxyPolicyPtr& proxy) {
  if (offer.Port == 0 && proxy && proxy->Only) {
    part.DropIfEmpty();
    return core::Fail(core::ProxyError(core::ErrProxyRequired, "a passive DCC offer needs a connection from the bot"));
  }
  netConn conn(proxy, clock);
  // Dialled before prepareStart, which may truncate: an unreachable sender must not cost the bytes
  // already kept.
  if (auto err = dialSender(ctx, clock, conn, offer, connect_timeout)) {
    part.DropIfEmpty();
    return core::Fail(err);
  }
  if (auto err = prepareStart(part, start)) {
    return core::Fail(err);
  }
  if (hasher != nullptr && !hasher->Active()) {
    hasher = nullptr;  // nothing to check: no hashing at all
  }
  if (hasher != nullptr) {
    // The digest must cover the file from its first byte, so the kept bytes go in before any new
    // chunk.
    if (auto err = hasher->HashFrom(part, start.From)) {
      return core::Fail(err);
    }
  }
  auto total = receive(ctx, clock, conn, offer, part, progress, budget, start.From, hasher);
  if (!total) {
    return core::Fail(total.error());
  }
  // receive returns normally whenever the sender closes, so a short file is caught here; with size
  // 0 any length is accepted.
  if (offer.Size > 0 && *total < offer.Size) {
    return core::Fail("dcc_incomplete");
  }
  std::string sha;
  if (hasher != nullptr) {
    auto verified = checkBeforeCommit(*hasher, part);
    if (!verified) {
      return core::Fail(verified.error());
    }
    sha = std::move(*verified);
  }
  if (auto err = part.Commit()) {
    return core::Fail(err);
  }
  // The total includes the kept bytes; sha stays empty when nothing was hashed.
  return Result{part.Dest(), *total, std::move(sha)};
}

}  // namespace loomcrest::download
