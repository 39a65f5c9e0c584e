// The worker's running jobs: each leased job runs on a thread of its own with
// a download task of its own, under one jobs context that is a child of the
// run's context. The poll loop starts jobs and waits for a free place; a
// revocation seen by any job stops them all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/worker/download_task.h"

namespace loomcrest::worker {

// The most downloads a worker runs at once, whatever the service says.
inline constexpr int64_t kMaxParallelDownloads = 16;

class JobPool {
 public:
  // One job: runs on the jobs context with its own download task and returns
  // ErrClientRevoked or nil.
  using Job = std::function<core::Error(const core::ContextPtr& ctx, DownloadTask& task)>;

  // Jobs run under a child of run_ctx.
  explicit JobPool(const core::ContextPtr& run_ctx);
  // Cancels the jobs and joins every thread, the download threads included.
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // The context jobs run on: ends with the run, and with ErrClientRevoked
  // once a job saw a revocation.
  [[nodiscard]] const core::ContextPtr& Context() const { return ctx_; }

  void Start(Job job);
  [[nodiscard]] size_t Running() const;
  // A context that ends when the next job ends (or the jobs context does);
  // the poll loop waits on it for a free place.
  [[nodiscard]] core::ContextPtr NextEnd();
  // Ends every job with err (ErrClientRevoked after a revocation).
  void CancelAll(const core::Error& err);
  // Waits until every job's thread has returned (their download threads may
  // still be ending; the destructor joins those).
  void WaitAll();

 private:
  // Members go in reverse order: the job thread is joined before the
  // download task it uses (whose destructor joins the download thread).
  struct Slot {
    DownloadTask task;
    bool busy = false;
    std::jthread thread;
  };
  void Ended(const core::Error& err);

  core::ContextPtr ctx_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t running_ = 0;
  std::function<void()> wake_;  // cancels the context NextEnd handed out
};

}  // namespace loomcrest::worker
