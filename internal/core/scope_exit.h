// Runs a function when the scope ends, whichever way it ends.
#pragma once

#include <functional>
#include <utility>

namespace loomcrest::core {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace loomcrest::core
