// The progress record shared between a download task and its supervisor, and
// the byte counter that feeds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/core/clock.h"
#include "internal/download/reader.h"

namespace loomcrest::download {

// Values of Progress::QueuePosition besides a place (1 = next in line).
inline constexpr int64_t kNotQueued = -1;
inline constexpr int64_t kQueuedSomewhere = 0;  // queued, place not told

// Written by the download task, read by the supervisor at any time.
struct Progress {
  // Bytes of the file present so far (a resumed download starts at the partial size).
  std::atomic<int64_t> Downloaded{0};
  // Bytes that arrived over the network (a resumed download starts at 0).
  std::atomic<int64_t> Received{0};
  // Expected total in bytes; 0 or less means unknown.
  std::atomic<int64_t> Expected{0};
  // When the download began; the zero TimePoint means not yet set.
  std::atomic<core::TimePoint> Start{core::TimePoint{}};
  // XDCC: the bot holds the request in its queue while we wait for its offer.
  std::atomic<int64_t> QueuePosition{kNotQueued};
};

using ProgressPtr = std::shared_ptr<Progress>;

// A Progress with the given expected size, Downloaded 0 and Start = clock's now.
ProgressPtr NewProgress(int64_t expected_size, const std::shared_ptr<core::Clock>& clock = core::RealClock());
// The job's record for a transfer from zero: p with Expected set, Downloaded 0
// and Start kept when already set, or a new record when p is null.
ProgressPtr RestartProgress(ProgressPtr p, int64_t expected_size, const std::shared_ptr<core::Clock>& clock);

// Adds every write's length to p->Downloaded and p->Received; the bytes
// themselves are dropped.
class countingWriter {
 public:
  explicit countingWriter(Progress* p) : p_(p) {}
  size_t Write(std::span<const char> data) {
    p_->Downloaded.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    p_->Received.fetch_add(static_cast<int64_t>(data.size()), std::memory_order_relaxed);
    return data.size();
  }

 private:
  Progress* p_;
};

// Reads from src and counts every chunk into p before handing it on.
// src must outlive the reader.
class teeReader final : public Reader {
 public:
  teeReader(Reader& src, ProgressPtr p) : src_(&src), p_(std::move(p)), w_(p_.get()) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = src_->Read(buf);
    if (n && *n > 0) {
      w_.Write(buf.first(*n));
    }
    return n;
  }

 private:
  Reader* src_;
  ProgressPtr p_;
  countingWriter w_;
};

inline std::unique_ptr<Reader> TeeReader(Reader& src, ProgressPtr p) {
  return std::make_unique<teeReader>(src, std::move(p));
}

}  // namespace loomcrest::download
