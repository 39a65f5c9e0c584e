#include "internal/download/http/segments.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/connection_policy.h"
#include "internal/download/http/http_range.h"

namespace loomcrest::download {

namespace {

enum class answer { ok, refused, bad, changed };

// Why connections ended, by rank: the highest one met decides the outcome
// and the log's reason.
enum class endCause { none, refused, bad, fatal, changed };

// One connection's thread: asked to end by the adaptive retirement.
struct connSlot {
  std::atomic<bool> retire{false};
  std::atomic<bool> ended{false};
};

class segmentRun {
 public:
  segmentRun(const core::ContextPtr& parent, const HTTPClient& client, std::string url, PartFile& part,
             segmentedJob job, ProgressPtr progress, const std::function<void(const std::vector<byteSpan>&)>& record)
      : parent_(parent),
        client_(client),
        url_(std::move(url)),
        part_(part),
        job_(std::move(job)),
        progress_(std::move(progress)),
        record_(record),
        done_(mergeSpans(job_.done)),
        plan_(job_.first ? std::vector<byteSpan>{} : gapsIn(done_, job_.total)),
        policy_(job_.adaptive ? job_.connections : 1) {
    std::tie(ctx_, cancel_) = core::WithCancel(parent);
    std::tie(wake_, wake_cancel_) = core::WithCancel(ctx_);
  }

  segmentedEnd Run() {
    if (job_.first) {
      const pieceID first = plan_.Running(0, job_.total);
      // Ends with this run, like every other connection, when it restarts or fails.
      job_.first->Watch(ctx_);
      startConnection(first, std::move(job_.first));
    } else if (!job_.adaptive) {
      plan_.SplitOpen(job_.connections);
    }
    if (!had_first_ || !job_.adaptive) {
      startConnection(std::nullopt, nullptr);  // the first one to ask for a range
    }
    const auto& clock = client_.Options().Clock;
    core::SteadyPoint recorded = clock->Steady();
    while (running_.load() > 0) {
      const bool deciding = job_.adaptive && policy_.Deciding();
      (void)clock->Sleep(wake_, deciding ? kConnectionTick : kRecordEvery);
      if (ctx_->Done()) {
        break;
      }
      const core::SteadyPoint now = clock->Steady();
      if (deciding) {
        adapt(now);
      } else if (!job_.adaptive && rangesOK() && !refused()) {
        while (started_ < job_.connections) {
          startConnection(std::nullopt, nullptr);
        }
      }
      if (now - recorded >= kRecordEvery) {
        recordSynced();
        recorded = now;
      }
    }
    for (std::thread& t : threads_) {
      t.join();
    }
    recordSynced();
    cancel_();
    logConnections();
    return finish();
  }

 private:
  void startConnection(std::optional<pieceID> own, std::unique_ptr<httpTransfer> t) {
    ++started_;
    running_.fetch_add(1);
    connSlot& slot = slots_.emplace_back();
    threads_.emplace_back([this, &slot, own, t = std::move(t)]() mutable {
      connection(slot, own, std::move(t));
      slot.ended.store(true);
      if (running_.fetch_sub(1) == 1) {
        wake_cancel_();
      }
    });
  }

  // Adds or retires connections as the policy decides from the rate so far.
  void adapt(core::SteadyPoint now) {
    policySample s;
    {
      std::lock_guard lock(mu_);
      if (refused_) {
        policy_.Refused();
      }
      s.live = live_;
      s.left = plan_.Left();
    }
    s.now = now;
    s.received = progress_->Received.load(std::memory_order_relaxed);
    s.waited = share_.Waited();
    const policyDecision d = policy_.Next(s);
    if (d.step == policyStep::add) {
      for (int i = 0; i < d.count; ++i) {
        startConnection(std::nullopt, nullptr);
      }
    } else if (d.step == policyStep::retire) {
      int left = d.count;
      for (auto it = slots_.rbegin(); it != slots_.rend() && left > 0; ++it) {
        if (!it->ended.load() && !it->retire.load()) {
          it->retire.store(true);
          --left;
        }
      }
    }
  }

  bool rangesOK() {
    std::lock_guard lock(mu_);
    return ranges_ok_;
  }
  bool refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  void connection(connSlot& slot, std::optional<pieceID> own, std::unique_ptr<httpTransfer> t) {
    if (own && !copy(slot, *own, *t, job_.total)) {
      return;
    }
    t.reset();
    while (!ctx_->Done() && !slot.retire.load()) {
      std::optional<spanClaim> c;
      {
        std::lock_guard lock(mu_);
        c = plan_.Take(ranges_ok_);
      }
      if (!c) {
        return;
      }
      t = std::make_unique<httpTransfer>(ctx_, client_, url_);
      const answer a = ask(*t, *c);
      std::optional<pieceID> id = c->own;
      if (a == answer::ok && c->victim) {
        std::lock_guard lock(mu_);
        id = plan_.CommitSteal(*c);
        if (!id) {
          continue;  // the tail went elsewhere meanwhile
        }
      }
      if (a != answer::ok) {
        if (id) {
          giveBack(*id);
        }
        return;
      }
      if (!copy(slot, *id, *t, c->end)) {
        return;
      }
      t.reset();
    }
  }

  void giveBack(pieceID id) {
    std::lock_guard lock(mu_);
    plan_.GiveBack(id);
  }

  answer ask(httpTransfer& t, const spanClaim& c) {
    if (core::Error err = t.Begin(c.first, job_.if_range, c.end - 1)) {
      if (ctx_->Done()) {
        return answer::refused;  // paused or ended: not the server's doing
      }
      if (t.ConnectFailed()) {
        return refuse(err, "the server refused another connection (could not connect)");
      }
      // The cause without the URL, which the log line leaves out.
      const core::Error cause = err.Unwrap() ? err.Unwrap() : err;
      return refuse(err, fmt::format("a further connection failed ({})", cause.Message()));
    }
    const int status = t.Status();
    if (status == 206) {
      const contentRange cr = rangeOf(t.Head());
      // Another size or version: a server that ignores If-Range answers
      // ranges of a replaced file as readily.
      if ((cr.ok && cr.total >= 0 && cr.total != job_.total) || otherVersion(t.Head(), job_.etag, job_.last_modified)) {
        return changed();
      }
      if (!cr.ok || cr.first != c.first || cr.last != c.end - 1) {
        return bad(ErrHTTPBadRange, "a wrong Content-Range");
      }
      std::lock_guard lock(mu_);
      ranges_ok_ = true;
      return answer::ok;
    }
    const core::Error err = core::NewError(fmt::format("http_{}", status));
    if (status == 200) {
      const responseHead& h = t.Head();
      bool same = (job_.etag.empty() || h.etag == job_.etag) &&
                  (job_.last_modified.empty() || h.last_modified == job_.last_modified);
      // Without a first answer the whole file was asked for by range only:
      // a 200 then means the server ignores them, and a fresh start is sound.
      if (!same || (!had_first_ && !rangesOK())) {
        return changed();
      }
      return refuse(err, "the server ignores ranges");
    }
    if (status == 416) {
      // A range inside the known size is past the end of the file now.
      const contentRange cr = rangeOf(t.Head());
      if (!cr.ok || cr.total != job_.total || otherVersion(t.Head(), job_.etag, job_.last_modified)) {
        return changed();
      }
    }
    if (status == 429 || status == 503) {
      return refuse(err, fmt::format("the server refused another connection ({})", err.Message()));
    }
    return bad(err, fmt::format("the answer {}", status));
  }

  // Notes why a connection ended; the first of the highest cause stays.
  void note(endCause cause, const core::Error& err, std::string why) {
    std::lock_guard lock(mu_);
    if (cause > cause_) {
      cause_ = cause;
      err_ = err;
      why_ = std::move(why);
    }
  }

  answer refuse(const core::Error& err, std::string why) {
    note(endCause::refused, err, std::move(why));
    std::lock_guard lock(mu_);
    refused_ = true;
    return answer::refused;
  }

  answer bad(const core::Error& err, std::string_view what) {
    note(endCause::bad, err, fmt::format("a connection ended on {}", what));
    return answer::bad;
  }

  answer changed() {
    note(endCause::changed, {}, {});
    cancel_();
    return answer::changed;
  }

  void fatal(const core::Error& err) {
    note(endCause::fatal, err, {});
    cancel_();
  }

  // Copies the body into piece id until it ends; false when the connection
  // ends with the piece unfinished (retired, stopped or failed).
  bool copy(connSlot& slot, pieceID id, httpTransfer& t, int64_t asked_end) {
    BudgetReader paced(ctx_, t, share_);
    noteLive();
    std::vector<char> buf(std::max<size_t>(client_.Options().BufferSize, 4096));
    for (;;) {
      if (ctx_->Done() || slot.retire.load()) {
        liveEnded();
        giveBack(id);
        return false;
      }
      auto n = paced.Read(buf);
      if (!n || *n == 0) {
        if (n) {
          (void)bad(ErrHTTPIncomplete, "a short body");
        } else if (!ctx_->Done()) {
          (void)bad(n.error(), n.error() == ErrHTTPIncomplete ? "a short body" : "a failed read");
        }
        liveEnded();
        giveBack(id);
        return false;
      }
      int64_t k = 0;
      int64_t pos = 0;
      {
        std::lock_guard lock(mu_);
        k = plan_.Claim(id, static_cast<int64_t>(*n));
        pos = plan_.At(id).pos;
      }
      if (core::Error err = write(pos, std::span<const char>(buf.data(), static_cast<size_t>(k)))) {
        fatal(err);
        liveEnded();
        return false;
      }
      progress_->Downloaded.fetch_add(k);
      progress_->Received.fetch_add(k, std::memory_order_relaxed);
      std::unique_lock lock(mu_);
      if (!plan_.Wrote(id, k)) {
        continue;
      }
      const bool cut = plan_.At(id).end != asked_end;
      lock.unlock();
      liveEnded();
      // Read on to the end of an uncut answer: a longer body is a fault,
      // and a finished answer leaves its connection for the next range.
      if (!cut && (static_cast<int64_t>(*n) > k || moreBody(t))) {
        (void)bad(ErrHTTPSizeMismatch, "a long body");
        return false;
      }
      return true;
    }
  }

  // Writes take turns. The kernel serialises writes to one file anyway, and
  // its lock spins while the holder runs: on few cores that spinning takes
  // the time of the connections that could be receiving.
  core::Error write(int64_t offset, std::span<const char> data) {
    std::lock_guard lock(write_mu_);
    return part_.WriteAt(offset, data);
  }

  static bool moreBody(httpTransfer& t) {
    char extra = 0;
    return t.Read(std::span<char>(&extra, 1)).value_or(0) > 0;
  }

  void noteLive() {
    std::lock_guard lock(mu_);
    max_live_ = std::max(max_live_, ++live_);
  }
  void liveEnded() {
    std::lock_guard lock(mu_);
    --live_;
  }

  // Syncs what was written since the last call and records it.
  void recordSynced() {
    std::vector<std::pair<pieceID, int64_t>> fresh;
    {
      std::lock_guard lock(mu_);
      fresh = plan_.Unrecorded();
    }
    if (fresh.empty()) {
      return;
    }
    if (core::Error err = part_.SyncData()) {
      fatal(err);
      return;
    }
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, pos] : fresh) {
        done_.push_back(plan_.Recorded(id, pos));
      }
    }
    done_ = mergeSpans(std::move(done_));
    record_(done_);
  }

  // Once per download: a run that starts over leaves the line to the next one.
  void logConnections() {
    std::lock_guard lock(mu_);
    if (cause_ == endCause::changed) {
      return;
    }
    std::string line = fmt::format("HTTP download {}: {} of {} connections", job_.name, max_live_, job_.connections);
    if (max_live_ < job_.connections || !policy_.Why().empty()) {
      std::string why = !why_.empty()            ? why_
                        : !policy_.Why().empty() ? policy_.Why()
                        : parent_->Done()        ? "the download stopped first"
                                                 : "too little left to share";
      line += fmt::format("; {} because {}", max_live_ < job_.connections ? "fewer" : "no more", why);
    }
    core::Logf("{}", line);
  }

  segmentedEnd finish() {
    std::lock_guard lock(mu_);
    if (cause_ == endCause::changed) {
      return {{}, true};
    }
    if (cause_ == endCause::fatal) {
      return {err_, false};
    }
    if (parent_->Done()) {
      return {parent_->Err(), false};
    }
    if (!gapsIn(done_, job_.total).empty()) {
      return {err_ ? err_ : ErrHTTPIncomplete, false};
    }
    return {};
  }

  core::ContextPtr parent_;
  core::ContextPtr ctx_;
  std::function<void()> cancel_;
  core::ContextPtr wake_;  // cancelled when the last connection ends
  std::function<void()> wake_cancel_;
  const HTTPClient& client_;
  std::string url_;
  PartFile& part_;
  segmentedJob job_;
  const bool had_first_ = job_.first != nullptr;
  ProgressPtr progress_;
  const std::function<void(const std::vector<byteSpan>&)>& record_;
  BandwidthShare share_{job_.budget};  // every connection reads through the download's one share

  std::vector<std::thread> threads_;  // started and joined by Run
  std::deque<connSlot> slots_;        // one per thread; added by Run only
  int started_ = 0;
  std::atomic<int> running_{0};
  std::vector<byteSpan> done_;  // Run's thread only

  std::mutex write_mu_;  // held by the connection writing to part_

  std::mutex mu_;  // guards what follows
  spanPlan plan_;
  bool ranges_ok_ = false;
  bool refused_ = false;  // no further connection is started
  endCause cause_ = endCause::none;
  core::Error err_;  // of the first connection that ended on cause_
  std::string why_;
  int live_ = 0;
  int max_live_ = 0;

  connectionPolicy policy_;  // Run's thread only
};

}  // namespace

segmentedEnd fetchSegmented(const core::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                            PartFile& part, segmentedJob job, const ProgressPtr& progress,
                            const std::function<void(const std::vector<byteSpan>&)>& record) {
  return segmentRun(ctx, client, url, part, std::move(job), progress, record).Run();
}

}  // namespace loomcrest::download
