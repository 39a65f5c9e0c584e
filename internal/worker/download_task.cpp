#include "internal/worker/download_task.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "internal/core/format.h"
#include "internal/core/log.h"
#include "internal/download/errors.h"
#include "internal/download/xdcc/xdcc.h"

namespace loomcrest::worker {

// The thread holds its own reference, so it may end after the supervisor
// stopped reading.
struct DownloadTask::Shared {
  mutable std::mutex mu;
  download::DownloadOutcome outcome;  // progress: the live record; the rest valid after done
  std::atomic<bool> done{false};
};

DownloadTask::~DownloadTask() = default;

namespace {

class engines final : public DownloadEngine {
 public:
  engines(download::HTTPClientPtr client, std::string irc_nick, std::shared_ptr<core::Clock> clock,
          core::Duration queue_wait)
      : client_(std::move(client)), irc_nick_(std::move(irc_nick)), clock_(std::move(clock)), queue_wait_(queue_wait) {}

  download::DownloadOutcome Download(const core::ContextPtr& ctx, const JobPlan& plan,
                                     const download::BandwidthBudgetPtr& budget,
                                     const download::ProgressPtr& progress) override {
    if (!plan.XDCC()) {
      return download::DownloadToFile(ctx, client_, plan.Instruction.VideoURL, plan.Dest, plan.Instruction.ExpectedSize,
                                      budget, progress, download::FileCheck{plan.Instruction.Sha256, std::nullopt});
    }
    download::XDCCOptions opts;
    static_cast<download::IRCInstruction&>(opts) = *plan.Instruction.IRC;
    opts.ExpectedSize = plan.Instruction.ExpectedSize;
    opts.Sha256 = plan.Instruction.Sha256;
    opts.Nick = irc_nick_;
    opts.Clock = clock_;
    opts.QueueWait = queue_wait_;
    opts.Proxy = client_ ? client_->Options().Proxy : nullptr;  // IRC and DCC take the downloads' proxy
    return download::DownloadXDCCToFile(ctx, plan.Dest, budget, progress, opts);
  }

 private:
  const download::HTTPClientPtr client_;
  const std::string irc_nick_;
  const std::shared_ptr<core::Clock> clock_;
  const core::Duration queue_wait_;
};

}  // namespace

std::shared_ptr<DownloadEngine> NewDownloadEngine(download::HTTPClientPtr client, std::string irc_nick,
                                                  std::shared_ptr<core::Clock> clock, core::Duration xdcc_queue_wait) {
  return std::make_shared<engines>(std::move(client), std::move(irc_nick), std::move(clock), xdcc_queue_wait);
}

DownloadTask::Engine DownloadTask::For(const JobPlan& plan, std::shared_ptr<DownloadEngine> engine,
                                       download::BandwidthBudgetPtr budget) {
  return [engine = std::move(engine), plan, budget = std::move(budget)](const core::ContextPtr& ctx,
                                                                        const download::ProgressPtr& p) {
    download::DownloadOutcome out = engine->Download(ctx, plan, budget, p);
    // A file that failed its check left no partial file: one more fetch from
    // zero within this attempt before the job ends with the mismatch.
    if (core::Is(out.err, download::ErrChecksumMismatch) && !ctx->Done()) {
      core::Logf("download {}: {}; fetching once more", core::Quote(plan.Display), out.err);
      out = engine->Download(ctx, plan, budget, p);
    }
    return out;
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
