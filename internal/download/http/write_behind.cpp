/*
 * Starts writeback from the copying thread and syncs on a second one, which sleeps until
 * kSyncEvery unsynced bytes pile up or Stop is called.
 */
#include "internal/download/http/write_behind.h"

namespace loomcrest::download {

void writeBehind::Written(int64_t end) {
  if (end - started_ >= kStartEvery) {
    part_.StartWriteback(started_, end - started_);
    started_ = end;
  }
  if (end - from_ < kSyncEvery) {
    return;
  }
  std::lock_guard lock(mu_);
  end_ = end;
  // A thread that ended on an error stays joinable, so it is not started again.
  if (!thread_.joinable() && !stop_) {
    thread_ = std::thread([this] { run(); });
  } else if (end_ - synced_ >= kSyncEvery) {
    cv_.notify_one();  // only then: a wake-up per write would cost two context switches
  }
}

core::Error writeBehind::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  }
  std::lock_guard lock(mu_);
  return err_;
}

void writeBehind::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || end_ - synced_ >= kSyncEvery; });
    if (stop_) {
      return;
    }
    // Bytes written during the unlocked sync may miss it, so only target counts as synced.
    const int64_t target = end_;
    lock.unlock();
    core::Error err = part_.SyncData();
    lock.lock();
    if (err) {
      err_ = err;
      return;
    }
    synced_ = target;
  }
}

}  // namespace loomcrest::download
