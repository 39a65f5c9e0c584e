// Keeps the bytes written to D.part moving to stable storage while a transfer
// runs (package-internal).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal/core/error.h"
#include "internal/download/partfile.h"

namespace loomcrest::download {

// Writeback of D.part starts every kStartEvery bytes behind the copy, and a
// thread of its own syncs the data every kSyncEvery bytes while the next
// ones arrive. The fsync before the rename then finds little left to flush:
// on disks whose flush costs time per byte, that flush would otherwise follow
// the whole transfer instead of overlapping it. The thread starts only once
// kSyncEvery bytes were written, so small files never start it.
class writeBehind {
 public:
  static constexpr int64_t kStartEvery = int64_t{8} << 20;
  static constexpr int64_t kSyncEvery = int64_t{32} << 20;

  writeBehind(PartFile& part, int64_t from) : part_(part), started_(from), from_(from), synced_(from) {}
  ~writeBehind() { (void)Stop(); }
  writeBehind(const writeBehind&) = delete;
  writeBehind& operator=(const writeBehind&) = delete;

  // The copy wrote up to end.
  void Written(int64_t end);
  // Ends the thread after the sync it is running, if any, and returns the
  // first failed sync: a write error it consumed must fail the download, as
  // the final fsync would no longer see it.
  core::Error Stop();

 private:
  void run();

  PartFile& part_;
  int64_t started_;  // writeback started up to here
  const int64_t from_;
  int64_t synced_;  // synced up to here; guarded by mu_
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t end_ = 0;  // written up to here
  bool stop_ = false;
  core::Error err_;
  std::thread thread_;
};

}  // namespace loomcrest::download
