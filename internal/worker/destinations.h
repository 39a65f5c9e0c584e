// The files the running jobs write: one job per destination at a time. A
// second job for a busy destination waits for the first to end, and then
// finds the finished file (or the partial file to resume) instead of
// downloading over it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "internal/core/context.h"

namespace loomcrest::worker {

class Destinations {
 public:
  // Releases its destination when it goes.
  class Hold {
   public:
    Hold(Destinations* set, std::string dest) : set_(set), dest_(std::move(dest)) {}
    ~Hold();
    Hold(Hold&& o) noexcept : set_(std::exchange(o.set_, nullptr)), dest_(std::move(o.dest_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Destinations* set_;
    std::string dest_;
  };

  // Holds dest once no other job does; nullopt when ctx ends first. busy,
  // when given, runs once if the wait begins.
  std::optional<Hold> Acquire(const core::ContextPtr& ctx, const std::string& dest,
                              const std::function<void()>& busy = {});

 private:
  void Release(const std::string& dest);

  std::mutex mu_;
  std::condition_variable freed_;
  std::set<std::string> busy_;
};

}  // namespace loomcrest::worker
