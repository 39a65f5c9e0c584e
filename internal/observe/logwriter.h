// LogWriter: the process-log sink that copies each line into a State.
// Bootstrap: core::SetLogSinks({core::StderrSink(), std::make_shared<LogWriter>(state)}).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/core/log.h"
#include "internal/observe/state.h"

namespace loomcrest::observe {

class LogWriter final : public core::LogSink {
 public:
  explicit LogWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Splits bytes at every line feed and appends each piece through
  // AppendLog. Always returns the full length (never fails); with no
  // State it does nothing.
  size_t WriteBytes(std::string_view bytes);

  // core::LogSink.
  void Write(std::string_view line) override { WriteBytes(line); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace loomcrest::observe
