// LogWriter splits bytes into log lines and serves as a process-log sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "internal/core/log.h"
#include "internal/observe/logwriter.h"

namespace loomcrest::observe {
namespace {

using ::testing::ElementsAre;

TEST(LogWriterTest, SplitsAtLineFeeds) {
  auto state = NewState("u", "", "n", 200);
  LogWriter w(state);
  EXPECT_EQ(w.WriteBytes("a\n\nb\n"), 5u);
  EXPECT_THAT(state->Snapshot().Logs.value(), ElementsAre("a", "b"));
  EXPECT_EQ(w.WriteBytes("  c  \n   \nd"), 11u);
  EXPECT_THAT(state->Snapshot().Logs.value(), ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(w.WriteBytes(""), 0u);
  EXPECT_EQ(state->Snapshot().Logs->size(), 4u);
}

TEST(LogWriterTest, WithoutStateAppendsNothing) {
  LogWriter w(nullptr);
  EXPECT_EQ(w.WriteBytes("a\n\nb\n"), 5u);
  w.Write("x\n");
}

TEST(LogWriterTest, ReceivesTheProcessLog) {
  auto state = NewState("u", "", "n", 200);
  auto saved = core::LogSinks();
  core::SetLogSinks({std::make_shared<LogWriter>(state)});
  core::LogLine("worker started");
  core::Logf("two {}\nlines", "log");
  core::SetLogSinks(saved);

  // A line feed inside a message is escaped: one message, one log entry,
  // so a text from outside cannot add an entry of its own.
  auto logs = state->Snapshot().Logs.value();
  ASSERT_EQ(logs.size(), 2u);
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(logs[0], prefix)) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(" worker started"));
  EXPECT_TRUE(std::regex_search(logs[1], prefix)) << logs[1];
  EXPECT_TRUE(logs[1].ends_with(R"( two log\nlines)")) << logs[1];
}

}  // namespace
}  // namespace loomcrest::observe
