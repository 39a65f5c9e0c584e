// A log sink for tests: keeps every line, without its date-time prefix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/log.h"

namespace loomcrest::testing {

// Keeps log lines in memory behind one mutex, so threads can log while a test reads; readers get
// copies, never references into lines_.
class LogCapture final : public core::LogSink {
 public:
  void Write(std::string_view line) override {
    // A line of 20 characters or fewer is kept whole, not cut to nothing.
    std::string s(line.size() > 20 ? line.substr(20) : line);
    while (!s.empty() && s.back() == '\n') {
      s.pop_back();
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::string> StartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    // Lines() takes mu_ itself; holding the non-recursive mutex here too would deadlock.
    for (const auto& l : Lines()) {
      if (l.starts_with(prefix)) {
        out.push_back(l);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace loomcrest::testing
