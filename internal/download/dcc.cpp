/*
 * Receives one offered file over a direct TCP connection, with two limits on waiting: one for the
 * connect, one for silence during the transfer. dccDownload dials under the first limit, then
 * reads through a connReader, optionally wrapped by a rate limiter, and writes each chunk to the
 * partial file before acknowledging it. A stallWatch runs beside the loop and cancels the
 * transfer's own context when no byte arrives in time. The loop then sees a cancelled read, and
 * the watch's flag tells a stall from a cancellation by the caller. The finished file is closed
 * before it is renamed, so a late write error still stops the rename.
 */
#include "internal/download/dcc.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/download/ratelimit.h"
#include "internal/download/reader.h"
#include "internal/download/xdcc_conn.h"

namespace loomcrest::download {
namespace {

// Reads from the connection; the end of the stream reads as 0 bytes.
class connReader final : public Reader {
 public:
  connReader(netConn& conn, core::ContextPtr ctx) : conn_(&conn), ctx_(std::move(ctx)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = conn_->ReadSome(ctx_, buf);
    if (!n) {
      if (n.error() == ErrConnEOF) {
        return 0;
      }
      return core::Fail(n.error());
    }
    return *n;
  }

 private:
  // Not owned: the connection must outlive this reader. dccDownload ensures that by declaring conn
  // first.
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
    // Arm stores the timer under the lock, so a callback that fires at once waits in Fire until
    // s_->timer is set.
    std::lock_guard lock(s_->mu);
    Arm(s_, limit);
  }
  ~stallWatch() {
    // Declared outside the locked block, so the timer is destroyed after mu is released. A
    // callback waiting for mu can then go on, find stopped set and return.
    std::unique_ptr<core::Timer> t;
    {
      std::lock_guard lock(s_->mu);
      s_->stopped = true;
      t = std::move(s_->timer);
    }
  }
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  // Called for every chunk, so it just stores the time and leaves the timer alone; Fire works out
  // what is left of the limit.
  void Touch() { s_->last.store(s_->clock->Now(), std::memory_order_relaxed); }
  [[nodiscard]] bool Stalled() const { return s_->stalled.load(); }

 private:
  // Shared by the watch and its timer callbacks. mu guards stopped and timer; last and stalled are
  // atomic because Touch and Stalled use them without the lock.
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
    std::weak_ptr<State> weak = s;
    s->timer = s->clock->AfterFunc(d, [weak] { Fire(weak); });
  }

  // Either re-arms for the rest of the limit or reports the stall. With a limit of 120 s and the
  // last Touch at 50 s, the callback at 120 s finds 70 s idle and arms another 50 s, so the
  // earliest stall is at 170 s.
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
      if (idle < s->limit) {
        // This code runs in the callback of that very timer, so the old timer is kept until the
        // lock is released instead of being destroyed by the assignment in Arm.
        old = std::move(s->timer);
        Arm(s, s->limit - idle);
        return;
      }
      // Set before on_stall cancels the context, so the loop woken by that cancel already reads
      // Stalled() as true.
      s->stalled.store(true);
    }
    s->on_stall();
  }

  std::shared_ptr<State> s_;
};

// Owns a file descriptor. Close may be called early to see its result; the destructor then finds
// -1 and does nothing.
class fileHandle {
 public:
  explicit fileHandle(int fd) : fd_(fd) {}
  ~fileHandle() { Close(); }
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  int Close() {
    if (fd_ < 0) {
      return 0;
    }
    int rc = ::close(fd_);
    // Cleared even when close fails, since a second close could hit a descriptor that another
    // thread has been given meanwhile.
    fd_ = -1;
    return rc;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// write may take fewer bytes than asked, so the loop moves on by what was taken. A call
// interrupted by a signal is repeated with the same bytes.
core::Error WriteFull(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return core::Errorf("write {}: {}", path, std::generic_category().message(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

}  // namespace

// A total of 100000 (0x186A0) gives the bytes 00 01 86 A0; 4294967301, which is 2^32 + 5, gives 00
// 00 00 05.
std::array<unsigned char, 4> dccAck(int64_t total) {
  auto v = static_cast<uint32_t>(static_cast<uint64_t>(total));
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v)};
}

core::Result<Result> dccDownload(const core::ContextPtr& ctx, const dccOffer& offer, const std::string& dest,
                                 const ProgressPtr& progress, core::Duration connect_timeout, int64_t limit_bps,
                                 const std::shared_ptr<core::Clock>& clock_in) {
  auto clock = clock_in ? clock_in : core::RealClock();
  std::string ip = offer.IPText();
  std::string addr = fmt::format("{}:{}", ip, offer.Port);
  if (ip.empty()) {
    return core::Fail(core::Errorf("dial tcp :{}: the offer names no IPv4 address", offer.Port));
  }

  netConn conn;
  {
    // The timeout covers the dial alone; the transfer below runs under the caller's context and
    // the stall watch.
    auto [dial_ctx, cancel_dial] = core::WithTimeout(ctx, clock, connect_timeout);
    core::Error err = conn.Dial(dial_ctx, ip, offer.Port, false);
    cancel_dial();
    if (err) {
      // A deadline error means the connect timeout while the caller's context is still live;
      // otherwise the caller's own end is passed on as it came.
      if (!ctx->Done() && core::Is(err, core::ErrDeadlineExceeded)) {
        return core::Fail(core::Errorf("dial tcp {}: i/o timeout", addr));
      }
      return core::Fail(err);
    }
  }

  const std::string part = PartPath(dest);
  fileHandle file(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) {
    return core::Fail(core::Errorf("open {}: {}", part, std::generic_category().message(errno)));
  }

  // The transfer's own context also ends when no byte arrives for too long.
  auto [xfer_ctx, cancel_xfer] = core::WithCancel(ctx);
  // Created after the dial, so the time spent connecting does not count as silence.
  stallWatch watch(clock, kDCCStallTimeout, cancel_xfer);

  std::vector<char> buf(kDCCBufferSize);
  connReader raw(conn, xfer_ctx);
  std::unique_ptr<RateLimitedReader> limited;
  Reader* src = &raw;
  if (limit_bps > 0) {
    limited = NewRateLimitedReader(xfer_ctx, raw, limit_bps, clock);
    src = limited.get();
  }

  // Picks the error to report. The stall is asked first, because it ends the transfer by a cancel
  // and would otherwise look like a plain cancellation; next comes the caller's context, and last
  // the read error itself.
  auto ended = [&](const core::Error& err) -> core::Error {
    if (watch.Stalled()) {
      return core::NewError("dcc_stalled");
    }
    if (ctx->Done()) {
      return ctx->Err();
    }
    return err;
  };

  int64_t total = 0;
  for (;;) {
    if (xfer_ctx->Done()) {
      cancel_xfer();
      return core::Fail(ended(xfer_ctx->Err()));
    }
    auto n = src->Read(buf);
    if (!n) {
      cancel_xfer();
      return core::Fail(ended(n.error()));
    }
    if (*n == 0) {
      break;
    }
    watch.Touch();
    if (auto err = WriteFull(file.get(), buf.data(), *n, part)) {
      cancel_xfer();
      return core::Fail(err);
    }
    total += static_cast<int64_t>(*n);
    progress->Downloaded.store(total);
    // Sent after the write succeeded, and carries the running total, not the chunk: reads of 32768
    // and 1000 bytes are acknowledged as 32768 and 33768.
    conn.QueueWord(dccAck(total));
  }
  cancel_xfer();

  // Closed by hand rather than by the destructor, because close can report a write error that must
  // stop the rename.
  if (file.Close() != 0) {
    return core::Fail(core::Errorf("close {}: {}", part, std::generic_category().message(errno)));
  }
  if (offer.Size > 0 && total < offer.Size) {
    return core::Fail("dcc_incomplete");
  }
  std::error_code ec;
  std::filesystem::rename(part, dest, ec);
  if (ec) {
    return core::Fail(core::Errorf("rename {} {}: {}", part, dest, ec.message()));
  }
  // The file is already in place, so a failure to remove the sidecar is ignored.
  std::filesystem::remove(MetaPath(dest), ec);
  return Result{dest, total};
}

}  // namespace loomcrest::download
