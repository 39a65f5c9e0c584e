#include "internal/worker/download_task.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "internal/download/xdcc.h"

namespace loomcrest::worker {

// The thread holds its own reference, so it may end after the supervisor
// stopped reading.
struct DownloadTask::Shared {
  mutable std::mutex mu;
  download::DownloadOutcome outcome;  // progress: the live record; the rest valid after done
  std::atomic<bool> done{false};
};

DownloadTask::~DownloadTask() = default;

DownloadTask::Engine DownloadTask::For(const JobPlan& plan, const Engines& engines, int64_t limit_bps) {
  if (plan.XDCC()) {
    download::XDCCOptions opts;
    static_cast<download::IRCInstruction&>(opts) = *plan.Instruction.IRC;
    opts.Nick = engines.IRCNick;
    opts.Clock = engines.Clock;
    opts.QueueWait = engines.XDCCQueueWait;
    XDCCEngine fn = engines.XDCC;
    if (!fn) {
      fn = [](const core::ContextPtr& ctx, std::string_view dest, int64_t limit, const download::ProgressPtr& p,
              const download::XDCCOptions& o) { return download::DownloadXDCCToFile(ctx, dest, limit, p, o); };
    }
    return
        [fn = std::move(fn), dest = plan.Dest, limit_bps, opts = std::move(opts)](
            const core::ContextPtr& ctx, const download::ProgressPtr& p) { return fn(ctx, dest, limit_bps, p, opts); };
  }
  HTTPEngine fn = engines.HTTP;
  if (!fn) {
    fn = [](const core::ContextPtr& ctx, const download::HTTPClientPtr& client, std::string_view url,
            std::string_view dest, int64_t expected, int64_t limit, const download::ProgressPtr& p) {
      return download::DownloadToFile(ctx, client, url, dest, expected, limit, p);
    };
  }
  return [fn = std::move(fn), client = engines.Client, url = plan.Instruction.VideoURL, dest = plan.Dest,
          expected = plan.Instruction.ExpectedSize,
          limit_bps](const core::ContextPtr& ctx, const download::ProgressPtr& p) {
    return fn(ctx, client, url, dest, expected, limit_bps, p);
  };
}

void DownloadTask::Start(const core::ContextPtr& ctx, int64_t expected, const std::shared_ptr<core::Clock>& clock,
                         Engine engine, std::function<void()> wake) {
  // A thread left over from a cancelled job ends through its cancelled
  // context; wait for it so only one engine runs at a time.
  if (thread_.joinable()) {
    thread_.join();
  }
  auto shared = std::make_shared<Shared>();
  shared->outcome.progress = download::NewProgress(expected, clock);
  shared_ = shared;
  thread_ = std::jthread(
      [shared, ctx, progress = shared->outcome.progress, engine = std::move(engine), wake = std::move(wake)] {
        download::DownloadOutcome out = engine(ctx, progress);
        {
          std::lock_guard lock(shared->mu);
          shared->outcome = std::move(out);
        }
        shared->done.store(true, std::memory_order_release);
        wake();
      });
}

download::ProgressPtr DownloadTask::Progress() const {
  std::lock_guard lock(shared_->mu);
  return shared_->outcome.progress;
}

bool DownloadTask::Done() const { return shared_->done.load(std::memory_order_acquire); }

download::DownloadOutcome DownloadTask::Outcome() const {
  std::lock_guard lock(shared_->mu);
  return shared_->outcome;
}

}  // namespace loomcrest::worker
