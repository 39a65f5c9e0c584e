// The process log: each line gets the local "YYYY/MM/DD hh:mm:ss " prefix and
// goes to every sink (standard error by default).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace loomcrest::core {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One complete line, prefix included, ending in a line feed.
  virtual void Write(std::string_view line) = 0;
};

std::shared_ptr<LogSink> StderrSink();
// Replaces the sinks (for example standard error plus the status log).
void SetLogSinks(std::vector<std::shared_ptr<LogSink>> sinks);
std::vector<std::shared_ptr<LogSink>> LogSinks();

// Writes one line with the date-time prefix; a missing final line feed is added.
void LogLine(std::string_view message);
// Like LogLine, then ends the process with status 1.
[[noreturn]] void FatalLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace loomcrest::core
