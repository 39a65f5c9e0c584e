#include "internal/core/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace loomcrest::core {
namespace {

class Stderr final : public LogSink {
 public:
  void Write(std::string_view line) override {
    while (!line.empty()) {
      ssize_t n = ::write(2, line.data(), line.size());
      if (n <= 0) {
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
};

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::shared_ptr<LogSink>>& Sinks() {
  static std::vector<std::shared_ptr<LogSink>> sinks{StderrSink()};
  return sinks;
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() {
  static const std::shared_ptr<LogSink> sink = std::make_shared<Stderr>();
  return sink;
}

void SetLogSinks(std::vector<std::shared_ptr<LogSink>> sinks) {
  std::lock_guard lock(LogMutex());
  Sinks() = std::move(sinks);
}

std::vector<std::shared_ptr<LogSink>> LogSinks() {
  std::lock_guard lock(LogMutex());
  return Sinks();
}

void LogLine(std::string_view message) {
  if (message.ends_with('\n')) {
    message.remove_suffix(1);
  }
  // One message is one line: a line break inside it (from a service or peer
  // text in an error) is escaped, so it cannot start a line of its own.
  std::string line = Prefix();
  line.reserve(line.size() + message.size() + 1);
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  // Lines are written whole and in order, like a shared log writer.
  std::lock_guard lock(LogMutex());
  for (const auto& s : Sinks()) {
    s->Write(line);
  }
}

void FatalLine(std::string_view message) {
  LogLine(message);
  std::_Exit(1);
}

}  // namespace loomcrest::core
