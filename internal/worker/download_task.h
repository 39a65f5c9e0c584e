// One download on a thread of its own. The task owns the engine thread, the
// Progress the engine counts into and the done signal; the supervisor only
// reads them. After a supervision gave up, the thread ends through its
// cancelled context; the next Start and the destructor join it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/clock.h"
#include "internal/core/context.h"
#include "internal/download/bandwidth.h"
#include "internal/download/http/download.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc/xdcc_limits.h"
#include "internal/worker/plan.h"

namespace loomcrest::worker {

// Runs the download of a plan; the worker's one way to the download engines.
class DownloadEngine {
 public:
  virtual ~DownloadEngine() = default;
  // Downloads plan to plan.Dest within its part of budget (null: unlimited),
  // counting into progress, until done or ctx is cancelled. Runs on the
  // download thread.
  virtual download::DownloadOutcome Download(const core::ContextPtr& ctx, const JobPlan& plan,
                                             const download::BandwidthBudgetPtr& budget,
                                             const download::ProgressPtr& progress) = 0;
};

// The HTTP engine with client (null: download::DefaultHTTPClient()) and the
// XDCC engine as irc_nick (empty lets the engine choose), both on clock; a
// busy bot's queue is waited in for at most xdcc_queue_wait (<= 0: only the
// offer's 45 s).
std::shared_ptr<DownloadEngine> NewDownloadEngine(download::HTTPClientPtr client, std::string irc_nick,
                                                  std::shared_ptr<core::Clock> clock,
                                                  core::Duration xdcc_queue_wait = download::kDefaultXDCCQueueWait);

class DownloadTask {
 public:
  // One engine run: counts into progress, ends when ctx is cancelled.
  using Engine =
      std::function<download::DownloadOutcome(const core::ContextPtr& ctx, const download::ProgressPtr& progress)>;

  DownloadTask() = default;
  ~DownloadTask();
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  // The run of engine for plan, paced by budget (null: unlimited).
  static Engine For(const JobPlan& plan, std::shared_ptr<DownloadEngine> engine, download::BandwidthBudgetPtr budget);

  // Waits for the previous run's thread, then runs engine on ctx with a new
  // Progress of `expected` bytes; wake runs once the outcome is stored.
  void Start(const core::ContextPtr& ctx, int64_t expected, const std::shared_ptr<core::Clock>& clock, Engine engine,
             std::function<void()> wake);

  // The record the engine counts into: the task's own until the engine ends,
  // then the one the engine returned (null when it failed early).
  [[nodiscard]] download::ProgressPtr Progress() const;
  [[nodiscard]] bool Done() const;
  // The engine's result and error; valid once Done().
  [[nodiscard]] download::DownloadOutcome Outcome() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

}  // namespace loomcrest::worker
