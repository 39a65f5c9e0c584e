#include "internal/download/http/segments.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/http_range.h"

namespace loomcrest::download {

namespace {

// Splits are rounded to this, so writes stay aligned to pages.
constexpr int64_t kAlign = int64_t{64} << 10;

// Orders spans by length, for max_element.
bool shorter(const byteSpan& a, const byteSpan& b) { return a.end - a.first < b.end - b.first; }

// The middle of [first, end), rounded down to kAlign past first.
int64_t alignedMid(int64_t first, int64_t end) { return first + (end - first) / 2 / kAlign * kAlign; }

// One connection's span: [recorded, pos) is written but not yet recorded,
// [pos, end) still to come. end shrinks when another connection takes the tail.
struct piece {
  int64_t recorded = 0;
  int64_t pos = 0;
  int64_t claimed = 0;  // pos plus the write in progress
  int64_t end = 0;
  bool live = true;
};

// A span to ask for: owned when p is set; else the tail of victim, taken
// only once the server has answered the range correctly.
struct claim {
  piece* p = nullptr;
  piece* victim = nullptr;
  int64_t first = 0;
  int64_t end = 0;
};

enum class answer { ok, refused, bad, changed };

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
        done_(mergeSpans(job_.done)) {
    std::tie(ctx_, cancel_) = core::WithCancel(parent);
    std::tie(wake_, wake_cancel_) = core::WithCancel(ctx_);
  }

  segmentedEnd Run() {
    if (job_.first) {
      pieces_.push_back(std::make_unique<piece>(piece{0, 0, 0, job_.total, true}));
      // Ends with this run, like every other connection, when it restarts or fails.
      job_.first->Watch(ctx_);
      startConnection(pieces_.back().get(), std::move(job_.first));
    } else {
      open_ = splitFor(gapsIn(done_, job_.total), job_.connections);
    }
    startConnection(nullptr, nullptr);  // the first one to ask for a range
    const auto& clock = client_.Options().Clock;
    while (running_.load() > 0) {
      (void)clock->Sleep(wake_, kRecordEvery);
      if (ctx_->Done()) {
        break;
      }
      if (rangesOK() && !refused()) {
        while (started_ < job_.connections) {
          startConnection(nullptr, nullptr);
        }
      }
      recordSynced();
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
  static std::vector<byteSpan> splitFor(std::vector<byteSpan> spans, int k) {
    while (static_cast<int>(spans.size()) < k) {
      auto largest = std::max_element(spans.begin(), spans.end(), shorter);
      if (largest == spans.end() || largest->end - largest->first < 2 * kMinSegment) {
        break;
      }
      const int64_t mid = alignedMid(largest->first, largest->end);
      const byteSpan tail{mid, largest->end};
      largest->end = mid;
      spans.push_back(tail);
    }
    return spans;
  }

  void startConnection(piece* own, std::unique_ptr<httpTransfer> t) {
    ++started_;
    running_.fetch_add(1);
    threads_.emplace_back([this, own, t = std::move(t)]() mutable {
      connection(own, std::move(t));
      if (running_.fetch_sub(1) == 1) {
        wake_cancel_();
      }
    });
  }

  bool rangesOK() {
    std::lock_guard lock(mu_);
    return ranges_ok_;
  }
  bool refused() {
    std::lock_guard lock(mu_);
    return !refusal_.empty();
  }

  void connection(piece* own, std::unique_ptr<httpTransfer> t) {
    if (own != nullptr && !copy(*own, *t, job_.total)) {
      return;
    }
    t.reset();
    while (!ctx_->Done()) {
      std::optional<claim> c = take();
      if (!c) {
        return;
      }
      t = std::make_unique<httpTransfer>(ctx_, client_, url_);
      answer a = ask(*t, *c);
      if (a == answer::ok && c->victim != nullptr) {
        c->p = commitSteal(*c);
        if (c->p == nullptr) {
          continue;  // the tail went elsewhere meanwhile
        }
      }
      if (a != answer::ok) {
        giveBack(c->p);
        return;
      }
      if (!copy(*c->p, *t, c->end)) {
        return;
      }
      t.reset();
    }
  }

  // The largest span nobody fetches, else half of the largest rest of a
  // running connection.
  std::optional<claim> take() {
    std::lock_guard lock(mu_);
    if (!open_.empty()) {
      auto it = std::max_element(open_.begin(), open_.end(), shorter);
      byteSpan s = *it;
      open_.erase(it);
      pieces_.push_back(std::make_unique<piece>(piece{s.first, s.first, s.first, s.end, true}));
      return claim{pieces_.back().get(), nullptr, s.first, s.end};
    }
    piece* victim = nullptr;
    for (const auto& p : pieces_) {
      if (p->live && (victim == nullptr || p->end - p->claimed > victim->end - victim->claimed)) {
        victim = p.get();
      }
    }
    if (victim == nullptr || victim->end - victim->claimed < 2 * kMinSegment) {
      return std::nullopt;
    }
    const int64_t mid = alignedMid(victim->claimed, victim->end);
    if (!ranges_ok_) {
      return claim{nullptr, victim, mid, victim->end};
    }
    pieces_.push_back(std::make_unique<piece>(piece{mid, mid, mid, victim->end, true}));
    victim->end = mid;
    return claim{pieces_.back().get(), nullptr, mid, pieces_.back()->end};
  }

  // The server answered the tail of victim correctly: it becomes ours if
  // victim has not reached it and still ends where it did.
  piece* commitSteal(const claim& c) {
    std::lock_guard lock(mu_);
    if (!c.victim->live || c.victim->end != c.end || c.victim->claimed > c.first) {
      return nullptr;
    }
    c.victim->end = c.first;
    pieces_.push_back(std::make_unique<piece>(piece{c.first, c.first, c.first, c.end, true}));
    return pieces_.back().get();
  }

  // Ends a piece; what it did not fetch is free for another connection.
  void giveBack(piece* p) {
    if (p == nullptr) {
      return;
    }
    std::lock_guard lock(mu_);
    p->live = false;
    if (p->pos < p->end) {
      open_.push_back({p->pos, p->end});
      p->end = p->pos;
    }
  }

  answer ask(httpTransfer& t, const claim& c) {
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

  answer refuse(const core::Error& err, std::string why) {
    std::lock_guard lock(mu_);
    last_err_ = err;
    if (refusal_.empty()) {
      refusal_ = std::move(why);
    }
    return answer::refused;
  }

  answer bad(const core::Error& err, std::string_view what) {
    std::lock_guard lock(mu_);
    last_err_ = err;
    if (refusal_.empty() && why_.empty()) {
      why_ = fmt::format("a connection ended on {}", what);
    }
    return answer::bad;
  }

  answer changed() {
    {
      std::lock_guard lock(mu_);
      restart_ = true;
    }
    cancel_();
    return answer::changed;
  }

  void fatal(const core::Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!fatal_) {
        fatal_ = err;
      }
    }
    cancel_();
  }

  // Copies the body into p until p ends; false when the connection ends
  // with p unfinished.
  bool copy(piece& p, httpTransfer& t, int64_t asked_end) {
    BudgetReader paced(ctx_, t, share_);
    noteLive();
    std::vector<char> buf(std::max<size_t>(client_.Options().BufferSize, 4096));
    for (;;) {
      if (ctx_->Done()) {
        liveEnded();
        giveBack(&p);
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
        giveBack(&p);
        return false;
      }
      int64_t k = 0;
      {
        std::lock_guard lock(mu_);
        k = std::min<int64_t>(static_cast<int64_t>(*n), p.end - p.pos);
        p.claimed = p.pos + k;
      }
      if (core::Error err = write(p.pos, std::span<const char>(buf.data(), static_cast<size_t>(k)))) {
        fatal(err);
        liveEnded();
        return false;
      }
      progress_->Downloaded.fetch_add(k);
      progress_->Received.fetch_add(k, std::memory_order_relaxed);
      std::unique_lock lock(mu_);
      p.pos += k;
      if (p.pos < p.end) {
        continue;
      }
      p.live = false;
      const bool cut = p.end != asked_end;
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
    std::vector<std::pair<piece*, int64_t>> fresh;
    {
      std::lock_guard lock(mu_);
      for (const auto& p : pieces_) {
        if (p->pos > p->recorded) {
          fresh.emplace_back(p.get(), p->pos);
        }
      }
    }
    if (fresh.empty()) {
      return;
    }
    if (core::Error err = part_.SyncData()) {
      fatal(err);
      return;
    }
    for (auto& [p, pos] : fresh) {
      done_.push_back({p->recorded, pos});
      p->recorded = pos;
    }
    done_ = mergeSpans(std::move(done_));
    record_(done_);
  }

  // Once per download: a run that starts over leaves the line to the next one.
  void logConnections() {
    std::lock_guard lock(mu_);
    if (restart_) {
      return;
    }
    std::string line = fmt::format("HTTP download {}: {} of {} connections", job_.name, max_live_, job_.connections);
    if (max_live_ < job_.connections) {
      std::string why = !refusal_.empty() ? refusal_
                        : !why_.empty()   ? why_
                        : parent_->Done() ? "the download stopped first"
                                          : "too little left to share";
      line += fmt::format("; fewer because {}", why);
    }
    core::Logf("{}", line);
  }

  segmentedEnd finish() {
    std::lock_guard lock(mu_);
    if (restart_) {
      return {{}, true};
    }
    if (fatal_) {
      return {fatal_, false};
    }
    if (parent_->Done()) {
      return {parent_->Err(), false};
    }
    if (!gapsIn(done_, job_.total).empty()) {
      return {last_err_ ? last_err_ : ErrHTTPIncomplete, false};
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
  int started_ = 0;
  std::atomic<int> running_{0};
  std::vector<byteSpan> done_;  // Run's thread only

  std::mutex write_mu_;  // held by the connection writing to part_

  std::mutex mu_;  // guards what follows and every piece
  std::vector<std::unique_ptr<piece>> pieces_;
  std::vector<byteSpan> open_;
  bool ranges_ok_ = false;
  bool restart_ = false;
  core::Error fatal_;
  core::Error last_err_;
  std::string refusal_;
  std::string why_;
  int live_ = 0;
  int max_live_ = 0;
};

}  // namespace

segmentedEnd fetchSegmented(const core::ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                            PartFile& part, segmentedJob job, const ProgressPtr& progress,
                            const std::function<void(const std::vector<byteSpan>&)>& record) {
  return segmentRun(ctx, client, url, part, std::move(job), progress, record).Run();
}

}  // namespace loomcrest::download
