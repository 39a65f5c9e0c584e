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
#include "internal/download/download.h"
#include "internal/download/progress.h"
#include "internal/download/xdcc_limits.h"
#include "internal/worker/plan.h"

namespace loomcrest::download {
struct XDCCOptions;  // internal/download/xdcc.h
}  // namespace loomcrest::download

namespace loomcrest::worker {

// The download engines, replaceable in tests. They run on the download thread.
using HTTPEngine = std::function<download::DownloadOutcome(
    const core::ContextPtr& ctx, const download::HTTPClientPtr& client, std::string_view url, std::string_view dest,
    int64_t expected_size, int64_t limit_bps, const download::ProgressPtr& progress)>;
using XDCCEngine = std::function<download::DownloadOutcome(const core::ContextPtr& ctx, std::string_view dest,
                                                           int64_t limit_bps, const download::ProgressPtr& progress,
                                                           const download::XDCCOptions& options)>;

// What a plan's download runs with besides the plan; empty engines are the
// real DownloadToFile and DownloadXDCCToFile.
struct Engines {
  HTTPEngine HTTP;
  XDCCEngine XDCC;
  download::HTTPClientPtr Client;  // HTTP only
  std::string IRCNick;             // XDCC only
  std::shared_ptr<core::Clock> Clock;
  core::Duration XDCCQueueWait = download::kDefaultXDCCQueueWait;  // XDCC only
};

class DownloadTask {
 public:
  // One engine run: counts into progress, ends when ctx is cancelled.
  using Engine =
      std::function<download::DownloadOutcome(const core::ContextPtr& ctx, const download::ProgressPtr& progress)>;

  DownloadTask() = default;
  ~DownloadTask();
  DownloadTask(const DownloadTask&) = delete;
  DownloadTask& operator=(const DownloadTask&) = delete;

  // The engine run for plan, limited to limit_bps (<= 0: unlimited).
  static Engine For(const JobPlan& plan, const Engines& engines, int64_t limit_bps);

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
