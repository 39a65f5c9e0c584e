/*
 * Workers share one queue under a single mutex and take tasks from its front; after shutdown
 * begins, new tasks are dropped but queued ones still run.
 */
#include "tools/demo_service/task_pool.h"

#include <utility>

namespace loomcrest::demo {

GrowingTaskPool::~GrowingTaskPool() { shutdown(); }

void GrowingTaskPool::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    return;
  }
  // Queued before the check, so it counts itself: with one idle thread and two waiting tasks, 1 >=
  // 2 fails and a thread starts, unless the cap is reached.
  tasks_.push_back(std::move(fn));
  // Idle threads that are already woken for earlier tasks do not count.
  if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back([this] { Work(); });
}

void GrowingTaskPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Joining happens outside the lock, which workers need to finish; a repeated call finds no
    // threads.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    t.join();
  }
}

size_t GrowingTaskPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void GrowingTaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) {
      return;  // stopping, nothing left
    }
    std::function<void()> fn = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace loomcrest::demo
