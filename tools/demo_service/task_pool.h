// The demo service's request threads. httplib runs each connection on one
// task until the connection closes, so a fixed pool is used up by kept-alive
// clients and every further request waits. This pool starts a thread whenever
// no idle one can take a task, up to a generous cap.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace loomcrest::demo {

// Each open connection takes a thread: room for some hundreds of clients, each
// with an API connection and a download or two.
inline constexpr size_t kMaxRequestThreads = 1024;
// A kept-alive connection holds its thread; one quiet this long is closed.
inline constexpr time_t kKeepAliveIdleSeconds = 5;

class GrowingTaskPool : public httplib::TaskQueue {
 public:
  explicit GrowingTaskPool(size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingTaskPool() override;
  GrowingTaskPool(const GrowingTaskPool&) = delete;
  GrowingTaskPool& operator=(const GrowingTaskPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs the queued tasks to their end and joins every thread; idempotent.
  void shutdown() override;

  // Threads started so far (they stay until shutdown).
  [[nodiscard]] size_t Threads();

 private:
  void Work();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace loomcrest::demo
